#include "Operations/EscapedOutput.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "ByteEscape.h"
#include "Operations/OperationHelpers.h"

namespace qv::runner {

EscapedOutput::EscapedOutput(int fd) : fd_(fd) {
  // Only a pipe takes pages; anything else is written.
  if (::fcntl(fd, F_GETPIPE_SZ) <= 0) {
    return;
  }
  void* slots = ::mmap(nullptr, Slots * SlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (slots == MAP_FAILED) {
    return;
  }
  slots_ = static_cast<std::uint8_t*>(slots);
  splice_ = true;
}

// The pipe keeps its own references to pages it still holds: unmapping
// takes nothing from the reader.
EscapedOutput::~EscapedOutput() {
  if (slots_ != nullptr) {
    ::munmap(slots_, Slots * SlotBytes);
  }
}

int EscapedOutput::SendRaw(const void* bytes, std::size_t count) {
  const int result = WriteAll(fd_, bytes, count);
  if (result == 0) {
    sent_ += count;
  }
  return result;
}

bool EscapedOutput::SlotFree(std::size_t slot) {
  if (slotEnd_[slot] == 0) {
    return true;
  }
  int held = 0;
  if (::ioctl(fd_, FIONREAD, &held) != 0 || held < 0) {
    return false;
  }
  return sent_ - static_cast<std::uint64_t>(held) >= slotEnd_[slot];
}

int EscapedOutput::Splice(const std::uint8_t* bytes, std::size_t count) {
  iovec vector{const_cast<std::uint8_t*>(bytes), count};
  while (vector.iov_len > 0) {
    const ssize_t put = ::vmsplice(fd_, &vector, 1, 0);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return -errno;
    }
    vector.iov_base = static_cast<std::uint8_t*>(vector.iov_base) + put;
    vector.iov_len -= static_cast<std::size_t>(put);
    sent_ += static_cast<std::uint64_t>(put);
  }
  return 0;
}

int EscapedOutput::SendEscaped(const std::uint8_t* bytes, std::size_t count) {
  if (count > DataBytes) {
    return -EINVAL;
  }
  std::size_t consumed = 0;
  if (splice_ && SlotFree(next_)) {
    std::uint8_t* slot = slots_ + next_ * SlotBytes;
    const std::size_t escaped = transfer::EscapeSome(bytes, count, slot, SlotBytes, consumed);
    const int result = Splice(slot, escaped);
    slotEnd_[next_] = sent_;
    next_ = (next_ + 1) % Slots;
    ++spliced_;
    return result;
  }
  if (!copy_) {
    copy_.reset(new std::uint8_t[SlotBytes]);
  }
  const std::size_t escaped = transfer::EscapeSome(bytes, count, copy_.get(), SlotBytes, consumed);
  return SendRaw(copy_.get(), escaped);
}

}  // namespace qv::runner
