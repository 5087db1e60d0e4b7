#include "PrivateDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HypervisorDir.h"
#include "RandomWord.h"

namespace vmcommand {
namespace {

constexpr const char* Prefix = "qv-vmcommand-";
constexpr std::size_t PrefixLength = 13;
constexpr std::size_t SuffixLength = 6;
constexpr const char SuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t SuffixLetterCount = sizeof SuffixLetters - 1;
constexpr int NameTries = 100;
constexpr mode_t WritableByOthers = S_IWGRP | S_IWOTH;
// Linux never hands out a pid above this (PID_MAX_LIMIT on 64-bit kernels).
constexpr long PidLimit = 1L << 22;

bool IsSuffixLetter(char c) { return c != '\0' && std::strchr(SuffixLetters, c) != nullptr; }

std::string RandomSuffix() {
  std::string suffix;
  for (std::size_t i = 0; i < SuffixLength; ++i) {
    suffix += SuffixLetters[RandomWord() % SuffixLetterCount];
  }
  return suffix;
}

// Another user may not rename or replace our entries: the directory is ours
// (or root's) and either writable by no one else or sticky, as /tmp is.
bool BaseIsSafe(const std::string& base, std::string& why) {
  struct stat info {};
  if (::stat(base.c_str(), &info) != 0) {
    why = "the temporary directory " + base + " cannot be used: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = "the temporary directory " + base + " is not a directory";
    return false;
  }
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    why = "the temporary directory " + base + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
          std::to_string(::geteuid()) + " or root";
    return false;
  }
  if ((info.st_mode & WritableByOthers) != 0 && (info.st_mode & S_ISVTX) == 0) {
    why = "the temporary directory " + base + " is writable by group or others without the sticky bit";
    return false;
  }
  return true;
}

bool OwnerIsGone(pid_t owner) { return owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH; }

// Empties and removes one leftover, through descriptors so that nothing is
// followed out of it: it holds only the runner's socket.
void RemoveLeftover(int baseFd, const std::string& name) {
  const int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  DIR* entries = ::fdopendir(fd);  // takes fd
  if (entries == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ::unlinkat(::dirfd(entries), entry->d_name, 0);  // a subdirectory stays, and so does the leftover
    }
  }
  ::closedir(entries);
  ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::string TemporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

bool ParsePrivateDirName(const std::string& name, pid_t& owner) {
  if (name.compare(0, PrefixLength, Prefix) != 0) {
    return false;
  }
  const std::size_t dash = name.find('-', PrefixLength);
  if (dash == std::string::npos || dash == PrefixLength || name.size() - dash - 1 != SuffixLength) {
    return false;
  }
  long pid = 0;
  for (std::size_t i = PrefixLength; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
    pid = pid * 10 + (name[i] - '0');
    if (pid > PidLimit) {
      return false;  // no vmcommand's: leave it
    }
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (!IsSuffixLetter(name[i])) {
      return false;
    }
  }
  if (pid <= 0) {
    return false;
  }
  owner = static_cast<pid_t>(pid);
  return true;
}

bool MakePrivateDir(std::string& dir, std::string& error) {
  const std::string base = TemporaryBase();
  if (!BaseIsSafe(base, error)) {
    return false;
  }
  for (int i = 0; i < NameTries; ++i) {
    const std::string candidate = base + "/" + Prefix + std::to_string(::getpid()) + "-" + RandomSuffix();
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0) {
      continue;  // CreateHypervisorDir would take an existing one as it is
    }
    if (!qv::link::CreateHypervisorDir(candidate, error)) {
      return false;
    }
    dir = candidate;
    return true;
  }
  error = "cannot find a free name for a private directory in " + base;
  return false;
}

void RemoveLeftoverDirs() {
  const std::string base = TemporaryBase();
  std::string ignored;
  if (!BaseIsSafe(base, ignored)) {
    return;
  }
  DIR* entries = ::opendir(base.c_str());
  if (entries == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    pid_t owner = 0;
    if (ParsePrivateDirName(entry->d_name, owner) && OwnerIsGone(owner)) {
      RemoveLeftover(::dirfd(entries), entry->d_name);
    }
  }
  ::closedir(entries);
}

}  // namespace vmcommand
