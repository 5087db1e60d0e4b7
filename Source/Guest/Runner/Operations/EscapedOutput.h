// A helper's answer stream into its run's output pipe, escaped data
// (TransferWire.h) handed over without a copy where it can be.
//
// A write into a pipe copies the bytes into pages the kernel allocates (and
// clears) for each write, and frees again once the runner has read them:
// at a get's rate that cost its sender more than escaping did. So escaped
// data goes into slots of pages of our own, and vmsplice hands the pipe
// references to those pages instead; the runner's read copies out of them
// as it would out of the kernel's. A slot is escaped into again only once
// everything spliced from it has left the pipe: the bytes put into the
// pipe less those it still holds (FIONREAD) are those read. The slots
// outnumber what a pipe holds, so that is the rule; when a slot is still
// held all the same (a pipe larger than its expected size), or the output
// is not a pipe, the data is escaped into a buffer of its own and written,
// as a copy. This rests on the runner reading the pipe (OutputPipe.h):
// a reader that spliced the pages on would see them change. Not
// thread-safe: one thread sends.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv::runner {

class EscapedOutput {
 public:
  explicit EscapedOutput(int fd);
  ~EscapedOutput();
  EscapedOutput(const EscapedOutput&) = delete;
  EscapedOutput& operator=(const EscapedOutput&) = delete;

  // Bytes that need no escape (a record), as they are: 0, or -errno.
  int SendRaw(const void* bytes, std::size_t count);
  // At most DataBytes of data, escaped: 0, or -errno (EPIPE: the reader went).
  int SendEscaped(const std::uint8_t* bytes, std::size_t count);

  // How many of the sends went by vmsplice, for the tests.
  std::uint64_t Spliced() const { return spliced_; }

  // The most data one SendEscaped takes: escaped, it fills a slot at most.
  static constexpr std::size_t DataBytes = std::size_t{64} * 1024;
  static constexpr std::size_t SlotBytes = 2 * DataBytes;
  // Slots of about 64.5 KiB of escaped random data each, more than the
  // runner's 256 KiB pipe holds with one more being escaped.
  static constexpr std::size_t Slots = 8;

 private:
  bool SlotFree(std::size_t slot);
  int Splice(const std::uint8_t* bytes, std::size_t count);

  int fd_;
  bool splice_ = false;
  std::uint8_t* slots_ = nullptr;  // Slots * SlotBytes, page-aligned
  std::array<std::uint64_t, Slots> slotEnd_{};  // where each slot's last send ends in the stream
  std::size_t next_ = 0;
  std::uint64_t sent_ = 0;  // every byte put into the output
  std::uint64_t spliced_ = 0;
  std::unique_ptr<std::uint8_t[]> copy_;  // for the sends that write
};

}  // namespace qv::runner
