// Where a run's output and exit go: its link, which the runs know only by
// its id. The links implement it; a run never sees one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::runner {

class RunOutlet {
 public:
  // Reads what `fd` holds into the link's output as the unit's, no more
  // than the room the link has left: the count read, 0 at the end of the
  // output, -errno on failure (-EAGAIN: nothing to read now), -ENOBUFS
  // when the link holds all it may; then RunSet pauses the link's pipes
  // until the link resumes them (RunSet::ResumeLink).
  virtual ssize_t ReadOutput(std::uint64_t link, int fd, std::uint32_t unit) = 0;
  // Writes out what the link holds; false once it has hung up.
  virtual bool Flush(std::uint64_t link) = 0;
  // Queue output text or an exit message for the unit.
  virtual void TellText(std::uint64_t link, std::uint32_t unit, const std::string& text) = 0;
  virtual void TellExit(std::uint64_t link, std::uint32_t unit, std::uint32_t exitCode) = 0;

 protected:
  ~RunOutlet() = default;
};

}  // namespace qv::runner
