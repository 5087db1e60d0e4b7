// The check that closes every test of the library: nothing it made is still
// open. The stand-in counts the files, events and outstanding requests it
// holds for the library; the process's own descriptors are compared with
// those open when the check was made, so a socket or pipe the library (or the
// platform under it) forgot shows up too.
#pragma once

#include <set>
#include <string>

class NothingLeftOpen {
 public:
  // Notes the descriptors open now.
  NothingLeftOpen();
  // Adds a failure, naming `where`, for each thing still open.
  void Check(const std::string& where = {}) const;

 private:
  std::set<int> descriptors_;
};

// The process's open descriptors.
std::set<int> OpenDescriptors();
