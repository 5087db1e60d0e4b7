#include "Launch/OutputPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "UniqueFd.h"

namespace qv::runner {

int OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -errno;
  }
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  return 0;
}

int OpenOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  const int opened = OpenPipe(readEnd, writeEnd);
  if (opened < 0) {
    return opened;
  }
  // Refused past the system's or the user's limit (EPERM, EBUSY): the
  // default pipe still works, only with more wake-ups.
  (void)::fcntl(readEnd.Get(), F_SETPIPE_SZ, OutputPipeBytes);
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  return 0;
}

}  // namespace qv::runner
