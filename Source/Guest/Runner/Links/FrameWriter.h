// How queued frames reach a link's descriptor, chosen once from its policy:
//  - a socket or standard output takes frames with writev, straight from
//    where they lie;
//  - a serial port takes each vector of a writev as a write of its own, so
//    frames are copied into one buffer per write;
//  - a serial port whose every write costs the guest a trip to the host,
//    while more than a copy's worth waits: frames are written into a pipe
//    and the pipe is spliced into the port, one buffer carrying up to a
//    pipe-full; less (an answer, a short line) is copied as above.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "Links/FrameList.h"
#include "Links/LinkKind.h"

namespace qv::runner {

// The system calls a writer makes, so that tests can make a descriptor take
// a few bytes at a time, or fail, at any step.
struct WriteCalls {
  ssize_t (*writev)(int fd, const iovec* vectors, int count);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  ssize_t (*splice)(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size, unsigned flags);
  int (*pipe2)(int ends[2], int flags);
};
extern const WriteCalls SystemWriteCalls;

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Writes part of frames to fd: 0 when bytes moved on (call again),
  // -EAGAIN when fd takes no more for now, another -errno on failure.
  virtual int Step(FrameList& frames, int fd) = 0;
  // Whether bytes taken off the frames are not yet on fd (in its pipe).
  virtual bool Carrying() const { return false; }
  // Forgets what it carries: the link's stream is done with.
  virtual void Clear() {}
};

// Sets writer to the one for a link of this policy (a pipe only for a link
// that copies); 0. A device whose pipe
// cannot be had (out of descriptors) is given one that copies everything
// instead, and the pipe's -errno is returned for the caller to tell.
int ChooseFrameWriter(const LinkPolicy& policy, std::unique_ptr<FrameWriter>& writer,
                      const WriteCalls& calls = SystemWriteCalls);

}  // namespace qv::runner
