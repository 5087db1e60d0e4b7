#include "Operations/TreeOperations.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AtomicFile.h"
#include "Operations/OperationHelpers.h"
#include "Operations/OperationRecords.h"
#include "Operations/RequestWords.h"
#include "TransferWire.h"
#include "TreeNames.h"

namespace qv::runner {
namespace {

// Descriptors nftw may hold open at once.
constexpr int WalkDescriptors = 32;
// A name cut to this many bytes when its record would pass the bound.
constexpr std::size_t ShortenedName = 256;

// The walk's root as given, for names relative to it.
std::size_t rootLength = 0;

void Emit(char kind, const std::string& first, const std::string& second = {}) {
  std::string body(1, kind);
  body += ' ';
  body += first;
  if (!second.empty()) {
    body += ' ';
    body += second;
  }
  if (WriteText(Record(body)) < 0) {
    ::_exit(1);
  }
}

int Visit(const char* path, const struct stat* info, int flag, struct FTW* /*unused*/) {
  std::string relative = path + rootLength;
  while (!relative.empty() && relative[0] == '/') {
    relative.erase(0, 1);
  }
  const bool root = relative.empty();
  const std::string name = root ? std::string(transfer::TreeRootName) : transfer::EncodeTreeName(relative);
  // Bounded as every record is: an overlong name is skipped, shortened.
  if (name.size() + 32 > transfer::MaxRecordBytes) {
    Emit(transfer::RecordSkipped, "too-long", transfer::EncodeTreeName(relative.substr(0, ShortenedName)));
    return flag == FTW_D ? FTW_SKIP_SUBTREE : FTW_CONTINUE;
  }
  switch (flag) {
    case FTW_D:
      Emit(transfer::RecordDirectory, transfer::ModeText(info->st_mode), name);
      break;
    case FTW_F:
      if (S_ISREG(info->st_mode)) {
        Emit(transfer::RecordRegular, transfer::ModeText(info->st_mode), name);
      } else {
        Emit(transfer::RecordSkipped, transfer::SkippedKind(info->st_mode), name);
      }
      break;
    case FTW_SL:
    case FTW_SLN: {
      std::string target(PATH_MAX, '\0');
      const ssize_t got = ::readlink(path, target.data(), target.size());
      if (got < 0) {
        Emit(transfer::RecordSkipped, "unreadable", name);
        break;
      }
      target.resize(static_cast<std::size_t>(got));
      const std::string encoded = transfer::EncodeTreeName(target);
      if (name.size() + encoded.size() + 8 > transfer::MaxRecordBytes) {
        Emit(transfer::RecordSkipped, "too-long", name);
      } else {
        Emit(transfer::RecordLink, name, encoded);
      }
      break;
    }
    default:  // unreadable directory, or a stat that failed
      if (root) {
        ExitRefusing(transfer::FailPath, errno != 0 ? errno : EACCES);
      }
      Emit(transfer::RecordSkipped, "unreadable", name);
      break;
  }
  return FTW_CONTINUE;
}

}  // namespace

int MakeDirectory(const std::vector<std::string>& args, std::string& answer) {
  mode_t mode = 0;
  if (args.size() != 2 || args[0].empty() || !ParseMode(args[1], mode)) {
    return Malformed(answer, "mkdir takes a path and an octal mode");
  }
  if (::mkdir(args[0].c_str(), 0700) != 0 && errno != EEXIST) {
    return Refuse(answer, transfer::FailPath, errno);
  }
  const UniqueFd dir(::open(args[0].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    return Refuse(answer, transfer::FailPath, errno == ELOOP ? ENOTDIR : errno);
  }
  return ::fchmod(dir.Get(), mode) == 0 ? 0 : Refuse(answer, transfer::FailPath, errno);
}

int MakeLink(const std::vector<std::string>& args, std::string& answer) {
  if (args.size() != 2 || args[0].empty() || args[1].empty()) {
    return Malformed(answer, "link takes a path and a target");
  }
  UniqueFd dir;
  std::string name;
  int error = transfer::OpenParent(args[0], dir, name);
  if (error == 0) {
    error = transfer::PlaceLink(dir.Get(), name, args[1]);
  }
  return error == 0 ? 0 : Refuse(answer, transfer::FailPath, error);
}

std::vector<std::string> ListTreeCommand(const std::string& path) { return {OwnBinaryPath, ListTreeArgument, path}; }

void ListTree(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) {
    ExitRefusing(transfer::FailPath, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    ExitRefusing(transfer::FailPath, ENOTDIR);
  }
  // A root that is a link to a directory is walked as that directory.
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  if (root != "/") {
    root += '/';
  }
  rootLength = root.size();
  errno = 0;
  const int walked = ::nftw(root.c_str(), Visit, WalkDescriptors, FTW_PHYS | FTW_ACTIONRETVAL);
  ::_exit(walked == 0 ? 0 : 1);
}

}  // namespace qv::runner
