#include "GuestStream.h"

#include <cstring>

#include "ByteEscape.h"
#include "TransferWire.h"

namespace qv::transfer {

bool GuestStream::Fail(std::string why) {
  failed_ = true;
  fault_ = std::move(why);
  decoded_.clear();
  return false;
}

void GuestStream::Flush() {
  if (!decoded_.empty()) {
    sink_.OnData(stream_, decoded_.data(), decoded_.size());
    decoded_.clear();
  }
}

bool GuestStream::Feed(const std::uint8_t* text, std::size_t count) {
  if (failed_) {
    return false;
  }
  const std::uint8_t* p = text;
  const std::uint8_t* const end = text + count;
  // Decoded data never outgrows its text.
  if (decoded_.capacity() < count) {
    decoded_.reserve(count);
  }
  while (p < end) {
    switch (state_) {
      case State::Data: {
        const std::uint8_t* special = FindSpecial(p, end);
        decoded_.insert(decoded_.end(), p, special);
        p = special;
        if (p == end) {
          break;
        }
        if (*p != EscapeByte) {
          return Fail("a raw NUL byte in the stream");
        }
        state_ = State::Escape;
        ++p;
        break;
      }
      case State::Escape: {
        const std::uint8_t code = *p++;
        state_ = State::Data;
        switch (code) {
          case CodeNul:
            decoded_.push_back(0);
            break;
          case CodeEscape:
            decoded_.push_back(EscapeByte);
            break;
          case CodeStdout:
          case CodeStderr:
            Flush();
            stream_ = code == CodeStdout ? StreamStdout : StreamStderr;
            break;
          case CodeRecord:
            Flush();
            record_.clear();
            state_ = State::Record;
            break;
          default:
            return Fail("an unknown escape code " + std::to_string(code) + " in the stream");
        }
        break;
      }
      case State::Record: {
        const void* found = std::memchr(p, RecordEnd, static_cast<std::size_t>(end - p));
        const std::uint8_t* stop = found != nullptr ? static_cast<const std::uint8_t*>(found) : end;
        if (static_cast<std::size_t>(stop - p) > MaxRecordBytes - record_.size()) {
          return Fail("a record longer than " + std::to_string(MaxRecordBytes) + " bytes");
        }
        record_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
        p = stop;
        if (found == nullptr) {
          break;
        }
        ++p;
        state_ = State::Data;
        if (record_.find(static_cast<char>(EscapeByte)) != std::string::npos) {
          return Fail("a record holding the escape byte");
        }
        if (!sink_.OnRecord(record_)) {
          return Fail({});
        }
        break;
      }
    }
  }
  Flush();
  return true;
}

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
