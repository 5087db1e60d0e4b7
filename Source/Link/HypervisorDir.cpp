#include "HypervisorDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::link {

namespace {

constexpr mode_t WritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t PrivateDirMode = S_IRWXU;

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string HypervisorDir() {
  if (const char* dir = std::getenv("QV_HYPERVISOR_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/qv-hypervisor";
  }
  return "/tmp/qv-hypervisor-" + std::to_string(getuid());
}

std::string TargetSocketPath(const std::string& dir, std::uint32_t target) {
  return dir + "/" + std::to_string(target) + ".sock";
}

DirTrust CheckHypervisorDir(const std::string& dir, std::string& why) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return DirTrust::Absent;
    }
    why = "directory " + dir + " cannot be examined: " + std::strerror(errno);
    return DirTrust::Untrusted;
  }
  if (S_ISLNK(info.st_mode)) {
    why = "directory " + dir + " is a symbolic link";
    return DirTrust::Untrusted;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = dir + " is not a directory";
    return DirTrust::Untrusted;
  }
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    why = "directory " + dir + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
          std::to_string(::geteuid()) + " or root";
    return DirTrust::Untrusted;
  }
  if ((info.st_mode & WritableByOthers) != 0) {
    why = "directory " + dir + " has unsafe permissions " + Octal(info.st_mode) + " (writable by group or others)";
    return DirTrust::Untrusted;
  }
  return DirTrust::Trusted;
}

bool CreateHypervisorDir(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), PrivateDirMode) != 0 && errno != EEXIST) {
    error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  switch (CheckHypervisorDir(dir, error)) {
    case DirTrust::Trusted:
      return true;
    case DirTrust::Absent:
      error = "directory " + dir + " vanished as it was created";
      return false;
    case DirTrust::Untrusted:
      return false;
  }
  return false;
}

}  // namespace qv::link
