#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace qv::transfer {
namespace {

// A hidden name beside the destination, unlikely to be anyone's.
std::string TemporaryName(const std::string& name) {
  unsigned int word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word)) {
    word = static_cast<unsigned int>(::getpid()) ^ static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(&word));
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".qv-%08x", word);
  // Short of NAME_MAX whatever the destination's length.
  return "." + name.substr(0, 200) + suffix;
}

constexpr int TemporaryAttempts = 8;

}  // namespace

int OpenParent(const std::string& path, UniqueFd& dir, std::string& name) {
  if (path.empty()) {
    return ENOENT;
  }
  const std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return EISDIR;
  }
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  dir.Reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Valid() ? 0 : errno;
}

int PlaceLink(int dir, const std::string& name, const std::string& target) {
  for (int attempt = 0; attempt < TemporaryAttempts; ++attempt) {
    const std::string temp = TemporaryName(name);
    if (::symlinkat(target.c_str(), dir, temp.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return errno;
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return error;
    }
    return 0;
  }
  return EEXIST;
}

int AtomicFile::Open(UniqueFd dir, const std::string& name) {
  Discard();
  dir_ = std::move(dir);
  name_ = name;
  struct stat held {};
  direct_ = false;
  if (::fstatat(dir_.Get(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(held.st_mode)) {
      return EISDIR;
    }
    if (S_ISCHR(held.st_mode) || S_ISBLK(held.st_mode) || S_ISFIFO(held.st_mode)) {
      file_.Reset(::openat(dir_.Get(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
      direct_ = file_.Valid();
      return direct_ ? 0 : errno;
    }
  }
  file_.Reset(::openat(dir_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file_.Valid()) {
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  // No unnamed files here: a hidden name, removed unless placed.
  for (int attempt = 0; attempt < TemporaryAttempts; ++attempt) {
    const std::string temp = TemporaryName(name);
    file_.Reset(::openat(dir_.Get(), temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file_.Valid()) {
      temp_ = temp;
      return 0;
    }
    if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

int AtomicFile::Place(mode_t mode) {
  if (!file_.Valid()) {
    return EBADF;
  }
  if (direct_) {
    file_.Reset();
    dir_.Reset();
    direct_ = false;
    return 0;
  }
  if (::fchmod(file_.Get(), mode) != 0) {
    const int error = errno;
    Discard();
    return error;
  }
  if (temp_.empty()) {
    // An unnamed file gets a name first: rename replaces, a link would not.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.Get());
    for (int attempt = 0; attempt < TemporaryAttempts && temp_.empty(); ++attempt) {
      const std::string temp = TemporaryName(name_);
      if (::linkat(AT_FDCWD, self, dir_.Get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          ::linkat(file_.Get(), "", dir_.Get(), temp.c_str(), AT_EMPTY_PATH) == 0) {
        temp_ = temp;
      } else if (errno != EEXIST) {
        const int error = errno;
        Discard();
        return error;
      }
    }
    if (temp_.empty()) {
      Discard();
      return EEXIST;
    }
  }
  if (::renameat(dir_.Get(), temp_.c_str(), dir_.Get(), name_.c_str()) != 0) {
    const int error = errno;
    Discard();
    return error;
  }
  temp_.clear();
  file_.Reset();
  dir_.Reset();
  return 0;
}

void AtomicFile::Discard() {
  if (!temp_.empty() && dir_.Valid()) {
    ::unlinkat(dir_.Get(), temp_.c_str(), 0);
  }
  temp_.clear();
  file_.Reset();
  dir_.Reset();
}

}  // namespace qv::transfer
