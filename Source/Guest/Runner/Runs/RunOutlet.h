// Where a run's output and exit go: its link, which the runs know only by
// its id. The links give the run set this record of their own functions; a
// run never sees a link.
//
// A record of plain function pointers rather than a virtual interface: a
// run's start can fail for want of descriptors, and a sanitized build's
// check of a virtual call's dynamic type needs a descriptor of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::runner {

struct RunOutlet {
  // Reads what `fd` holds into the link's output as the unit's, no more
  // than the room the link has left: the count read, 0 at the end of the
  // output, -errno on failure (-EAGAIN: nothing to read now), -ENOBUFS
  // when the link holds all it may; then RunSet pauses the link's pipes
  // until the link resumes them (RunSet::ResumeLink).
  ssize_t ReadOutput(std::uint64_t link, int fd, std::uint32_t unit) const {
    return readOutput(owner, link, fd, unit);
  }
  // Writes out what the link holds; false once it has hung up.
  bool Flush(std::uint64_t link) const { return flush(owner, link); }
  // Queue output text or an exit message for the unit.
  void TellText(std::uint64_t link, std::uint32_t unit, const std::string& text) const {
    tellText(owner, link, unit, text);
  }
  void TellExit(std::uint64_t link, std::uint32_t unit, std::uint32_t exitCode) const {
    tellExit(owner, link, unit, exitCode);
  }

  void* owner = nullptr;  // the links, passed back to each function
  ssize_t (*readOutput)(void* owner, std::uint64_t link, int fd, std::uint32_t unit) = nullptr;
  bool (*flush)(void* owner, std::uint64_t link) = nullptr;
  void (*tellText)(void* owner, std::uint64_t link, std::uint32_t unit, const std::string& text) = nullptr;
  void (*tellExit)(void* owner, std::uint64_t link, std::uint32_t unit, std::uint32_t exitCode) = nullptr;
};

}  // namespace qv::runner
