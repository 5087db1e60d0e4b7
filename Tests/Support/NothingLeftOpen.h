// The check that closes every test of the library: nothing it made is still
// open. The stand-in counts the files, events and outstanding requests it
// holds for the library; the process's own descriptors are compared with
// those open when the check was made, so a socket or pipe the library (or the
// platform under it) forgot shows up too.
//
// A descriptor is known by its number and the object behind it, so a number
// closed and taken again by something else is a new descriptor (anonymous
// objects such as eventfds and epolls share one inode, so among them only the
// number tells). A new one counts as left open only once the same object has
// stayed open under the same number for SettleTime: sanitizer runtimes open
// descriptors of their own for an instant, in whichever thread they run
// (UndefinedBehaviorSanitizer's type check probes memory by writing it into a
// pipe it then closes), and a listing taken during that instant must not see
// them as the library's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <tuple>

struct OpenDescriptor {
  int fd;
  dev_t device;
  ino_t inode;

  bool operator<(const OpenDescriptor& other) const {
    return std::tie(fd, device, inode) < std::tie(other.fd, other.device, other.inode);
  }
};

class NothingLeftOpen {
 public:
  // Far longer than a runtime holds its passing descriptor, even on a loaded
  // machine; waited only while something new is open.
  static constexpr std::chrono::milliseconds SettleTime{2000};

  // Notes the descriptors open now.
  NothingLeftOpen();
  // Adds a failure, naming `where`, for each thing still open.
  void Check(const std::string& where = {}) const;

 private:
  std::set<OpenDescriptor> descriptors_;
};

// The process's open descriptors.
std::set<OpenDescriptor> OpenDescriptors();
