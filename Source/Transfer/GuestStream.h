// The host's reading of what an operation sends back (TransferWire.h): data
// of the current stream, unescaped, and whole records, from texts cut
// anywhere. Everything here comes from the guest: an unknown code, an
// escape or record left open at the end, a record longer than
// MaxRecordBytes or one holding the escape byte is a fault, and nothing
// after a fault is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::transfer {

inline constexpr int StreamStdout = 1;
inline constexpr int StreamStderr = 2;

class StreamSink {
 public:
  virtual void OnData(int stream, const std::uint8_t* bytes, std::size_t count) = 0;
  // False stops the stream, with the sink's own reason.
  virtual bool OnRecord(std::string_view record) = 0;
  // Where data of the text being fed may be decoded: room for `count`
  // bytes, which OnData is then given in place (no copy on either side),
  // or null for the stream's own buffer. Asked again after each OnData,
  // since the sink may have taken the room.
  virtual std::uint8_t* DataRoom(std::size_t count) {
    static_cast<void>(count);
    return nullptr;
  }

 protected:
  ~StreamSink() = default;
};

class GuestStream {
 public:
  explicit GuestStream(StreamSink& sink) : sink_(sink) {}

  // False on a fault (Fault() says which) or when the sink stopped it.
  bool Feed(const std::uint8_t* text, std::size_t count);
  // At the operation's end: false when an escape or a record is still open.
  bool Finish();
  const std::string& Fault() const { return fault_; }
  bool Failed() const { return failed_; }

 private:
  enum class State { Data, Escape, Record };
  // Each takes what it can of [p, end) in its state and returns where it
  // stopped, or null after a fault.
  const std::uint8_t* FeedData(const std::uint8_t* p, const std::uint8_t* end);
  const std::uint8_t* FeedRecord(const std::uint8_t* p, const std::uint8_t* end);
  // The code after an escape byte; false after a fault.
  bool TakeCode(std::uint8_t code);
  bool Fail(std::string why);
  void Flush();
  void TakeRoom();

  StreamSink& sink_;
  State state_ = State::Data;
  int stream_ = StreamStdout;
  // Where data decoded from the current text goes, the sink's room or
  // decoded_, handed to the sink whole: one call a text, not one a piece
  // between escapes.
  std::uint8_t* out_ = nullptr;
  std::size_t textBytes_ = 0;  // the current text's, a bound on its data
  std::vector<std::uint8_t> decoded_;
  std::size_t decodedSize_ = 0;
  std::string record_;
  std::string fault_;
  bool failed_ = false;
};

}  // namespace qv::transfer
