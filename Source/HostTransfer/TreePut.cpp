// put -r: the local tree walked without following links, each directory
// made in the guest (mkdir), each file a put of its own (checked and placed
// whole), each link made as a link; anything else told and skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "Operations.h"
#include "TransferWire.h"
#include "TreeNames.h"
#include "TreeProgress.h"
#include "UniqueFd.h"

namespace qv::host {
namespace {

class TreeSender {
 public:
  TreeSender(void* channel, std::uint32_t unit, const Progress& progress, const Notice& notice)
      : channel_(channel), unit_(unit), progress_(progress), notice_(notice) {}

  Result Send(const std::string& local, const std::string& remote) {
    struct stat info {};
    if (::stat(local.c_str(), &info) != 0) {
      return LocalFailed(errno, local);
    }
    if (!S_ISDIR(info.st_mode)) {
      return LocalFailed(ENOTDIR, local);
    }
    Result result = Directory(local, remote, info.st_mode);
    // Modes last, deepest first: a directory without write permission
    // still took its entries.
    for (auto it = modes_.rbegin(); it != modes_.rend() && result.Ok(); ++it) {
      result = MakeDirectory(it->first, it->second);
    }
    return result;
  }

 private:
  Result MakeDirectory(const std::string& remote, mode_t mode) {
    return Step(channel_, unit_, {std::string(transfer::OpMkdir), remote, transfer::ModeText(mode)}, "remote " + Printable(remote));
  }

  Result Directory(const std::string& local, const std::string& remote, mode_t mode) {
    Result made = MakeDirectory(remote, mode | S_IRWXU);
    if (!made.Ok()) {
      return made;
    }
    if ((mode & 07777) != ((mode | S_IRWXU) & 07777)) {
      modes_.emplace_back(remote, mode);
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(local.c_str())) {
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
          names.push_back(name);
        }
      }
      const int error = errno;
      ::closedir(dir);
      if (error != 0) {
        return LocalFailed(error, local);
      }
    } else {
      return LocalFailed(errno, local);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string localName = local;
      localName += '/';
      localName += name;
      std::string remoteName = remote;
      remoteName += '/';
      remoteName += name;
      Result result = Entry(localName, remoteName);
      if (!result.Ok()) {
        return result;
      }
    }
    return Succeeded();
  }

  Result Entry(const std::string& local, const std::string& remote) {
    struct stat info {};
    if (::lstat(local.c_str(), &info) != 0) {
      return LocalFailed(errno, local);
    }
    if (S_ISDIR(info.st_mode)) {
      return Directory(local, remote, info.st_mode);
    }
    if (S_ISREG(info.st_mode)) {
      Result result = PutFile(channel_, unit_, local, remote, -1, progress_.ForFile());
      progress_.FileDone(static_cast<std::uint64_t>(info.st_size));
      return result;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t got = ::readlink(local.c_str(), target.data(), target.size());
      if (got < 0) {
        return LocalFailed(errno, local);
      }
      target.resize(static_cast<std::size_t>(got));
      return Step(channel_, unit_, {std::string(transfer::OpLink), remote, target}, "remote " + Printable(remote));
    }
    notice_.Tell("skipped " + Printable(local) + " (" + transfer::SkippedKind(info.st_mode) + ")");
    return Succeeded();
  }

  void* channel_;
  std::uint32_t unit_;
  TreeProgress progress_;
  Notice notice_;
  std::vector<std::pair<std::string, mode_t>> modes_;
};

}  // namespace

Result PutTree(void* channel, std::uint32_t unit, const std::string& local, const std::string& remote,
               const Progress& progress, const Notice& notice) {
  return TreeSender(channel, unit, progress, notice).Send(local, remote);
}

}  // namespace qv::host
