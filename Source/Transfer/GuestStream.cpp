/*
 * Turns escaped text, cut at arbitrary points, back into data bytes and whole records for a sink.
 * Feed walks one text by a state that outlives the call, so an escape or a record may begin in one
 * text and end in a later one. Decoded bytes gather in a single run, which Flush delivers before
 * the stream switches, before a record starts and when the text ends, so the sink gets everything
 * in input order. Finish belongs after the last Feed.
 */
#include "GuestStream.h"

#include <cstring>

#include "ByteEscape.h"
#include "TransferWire.h"

namespace qv::transfer {

// Clearing decodedSize_ drops what was decoded since the last Flush, so the sink never gets the
// bytes just before a fault.
bool GuestStream::Fail(std::string why) {
  failed_ = true;
  fault_ = std::move(why);
  decodedSize_ = 0;
  return false;
}

void GuestStream::TakeRoom() {
  out_ = sink_.DataRoom(textBytes_);
  if (out_ == nullptr) {
    out_ = decoded_.data();
  }
}

void GuestStream::Flush() {
  if (decodedSize_ > 0) {
    sink_.OnData(stream_, out_, decodedSize_);
    decodedSize_ = 0;
    TakeRoom();
  }
}

const std::uint8_t* GuestStream::FeedData(const std::uint8_t* p, const std::uint8_t* end) {
  const Decoded decoded = DecodeData(p, static_cast<std::size_t>(end - p), out_ + decodedSize_);
  decodedSize_ += decoded.written;
  p += decoded.consumed;
  switch (decoded.stop) {
    case DecodeStop::End:
      return p;
    case DecodeStop::RawNul:
      Fail("a raw NUL byte in the stream");
      return nullptr;
    case DecodeStop::OpenEscape:
      state_ = State::Escape;  // its code starts the next text
      return end;
    case DecodeStop::Code:
      break;
  }
  // p[1] is within the text: a lone escape byte at its end stops as OpenEscape instead.
  return TakeCode(p[1]) ? p + 2 : nullptr;
}

bool GuestStream::TakeCode(std::uint8_t code) {
  state_ = State::Data;
  switch (code) {
    case CodeNul:
      // The two data codes get here only when an escape was split between texts, since DecodeData
      // takes the rest; the code byte itself makes room for the byte written.
      out_[decodedSize_++] = 0;
      return true;
    case CodeEscape:
      out_[decodedSize_++] = EscapeByte;
      return true;
    case CodeStdout:
    case CodeStderr:
      // Before stream_ changes, or the old stream's bytes would be delivered as the new one's.
      Flush();
      stream_ = code == CodeStdout ? StreamStdout : StreamStderr;
      return true;
    case CodeRecord:
      Flush();
      record_.clear();
      state_ = State::Record;
      return true;
    default:
      return Fail("an unknown escape code " + std::to_string(code) + " in the stream");
  }
}

const std::uint8_t* GuestStream::FeedRecord(const std::uint8_t* p, const std::uint8_t* end) {
  const void* found = std::memchr(p, RecordEnd, static_cast<std::size_t>(end - p));
  const std::uint8_t* stop = found != nullptr ? static_cast<const std::uint8_t*>(found) : end;
  // record_ never exceeds the limit, so the subtraction cannot wrap.
  if (static_cast<std::size_t>(stop - p) > MaxRecordBytes - record_.size()) {
    Fail("a record longer than " + std::to_string(MaxRecordBytes) + " bytes");
    return nullptr;
  }
  record_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
  if (found == nullptr) {
    return end;
  }
  state_ = State::Data;
  if (record_.find(static_cast<char>(EscapeByte)) != std::string::npos) {
    Fail("a record holding the escape byte");
    return nullptr;
  }
  if (!sink_.OnRecord(record_)) {
    Fail({});
    return nullptr;
  }
  return stop + 1;
}

bool GuestStream::Feed(const std::uint8_t* text, std::size_t count) {
  if (failed_) {
    return false;
  }
  // Decoded data never outgrows its text; this text's is handed over
  // before the next one's comes.
  if (decoded_.size() < count) {
    // Ahead of TakeRoom, since resizing can move the buffer that out_ may point into.
    decoded_.resize(count);
  }
  textBytes_ = count;
  TakeRoom();
  const std::uint8_t* p = text;
  const std::uint8_t* const end = text + count;
  while (p != nullptr && p < end) {
    switch (state_) {
      case State::Data:
        p = FeedData(p, end);
        break;
      case State::Escape:
        p = TakeCode(*p) ? p + 1 : nullptr;
        break;
      case State::Record:
        p = FeedRecord(p, end);
        break;
    }
  }
  if (p == nullptr) {
    return false;
  }
  Flush();
  return true;
}

// No data is left to hand over here: a Feed that succeeds ends with a Flush.
bool GuestStream::Finish() {
  if (failed_) {
    return false;
  }
  if (state_ == State::Escape) {
    return Fail("the stream ended inside an escape");
  }
  if (state_ == State::Record) {
    return Fail("the stream ended inside a record");
  }
  return true;
}

}  // namespace qv::transfer
