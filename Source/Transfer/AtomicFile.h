// A file that appears at its destination only complete: written out of
// sight in the destination's directory (an unnamed file where the file
// system has them, else a hidden temporary name), given its mode, then
// linked under a temporary name and renamed over the destination. One
// that is never placed leaves nothing behind, an unnamed one even when
// its process is killed outright. A destination that is a device or a
// pipe (/dev/null, a FIFO) is written into as it is, never replaced. Both
// sides of a transfer use it.
#pragma once

#include <sys/types.h>

#include <string>

#include "UniqueFd.h"

namespace qv::transfer {

// Opens the directory that holds `path` and gives the last name in it.
// 0, or an errno: ENOENT for an empty path, EISDIR for one that ends in a
// slash or names "." or "..", whatever opening the directory says.
int OpenParent(const std::string& path, UniqueFd& dir, std::string& name);

// A symbolic link to `target` put at `name` in `dir` as a file would be:
// made under a temporary name, then renamed over what was there (never
// followed). 0, or an errno.
int PlaceLink(int dir, const std::string& name, const std::string& target);

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // A new file to become `name` in `dir` (taken over). 0, or an errno:
  // EISDIR when `name` is a directory there now.
  int Open(UniqueFd dir, const std::string& name);
  int Fd() const { return file_.Get(); }
  // Sets the mode and puts the file in place. 0, or an errno (then the
  // file is discarded).
  int Place(mode_t mode);
  // Forgets the file, leaving the destination as it was.
  void Discard();

 private:
  UniqueFd dir_;
  UniqueFd file_;
  std::string name_;
  std::string temp_;  // a named temporary's name, while it has one
  bool direct_ = false;  // a device or pipe, written into
};

}  // namespace qv::transfer
