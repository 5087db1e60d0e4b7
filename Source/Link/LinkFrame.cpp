#include "LinkFrame.h"

namespace qv::link {

void EncodeFrameLength(std::uint8_t* out, std::uint32_t length) { StoreWord(out, 0, length); }

void EncodeAttachAnswer(std::uint8_t (&out)[AttachAnswerFrameBytes], std::uint32_t status) {
  EncodeFrameLength(out, AttachAnswerBytes);
  StoreWord(out, FrameLengthBytes, status);
}

FrameCut CutFrame(const std::uint8_t* bytes, std::size_t available, std::uint32_t maxLength) {
  FrameCut cut;
  if (available < FrameLengthBytes) {
    return cut;
  }
  cut.length = LoadWord(bytes, 0);
  if (cut.length > maxLength) {
    cut.result = CutResult::TooLong;
    return cut;
  }
  // available >= FrameLengthBytes here, so the difference cannot wrap.
  if (available - FrameLengthBytes < cut.length) {
    return cut;
  }
  cut.result = CutResult::Frame;
  cut.body = bytes + FrameLengthBytes;
  cut.consumed = FrameLengthBytes + cut.length;
  return cut;
}

}  // namespace qv::link
