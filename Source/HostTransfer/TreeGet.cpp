// get -r: the guest's listing read whole and checked (TreeListing.h), then
// made under the local directory one entry at a time, every entry opened
// relative to its parent's descriptor, reached from the root through
// directories this copy listed and never through a link (O_NOFOLLOW), each
// name made once. Each file is a get of its own, checked and placed whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "AtomicFile.h"
#include "TransferWire.h"
#include "TreeListing.h"
#include "TreeProgress.h"
#include "UniqueFd.h"

namespace qv::host {
namespace {

std::string Join(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      joined += '/';
    }
    joined += parts[i];
  }
  return joined;
}

// The directory of parts[0..count) under root, never through a link.
UniqueFd OpenUnder(int root, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && dir.Valid(); ++i) {
    dir.Reset(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

class TreeMaker {
 public:
  TreeMaker(void* channel, std::uint32_t unit, std::string remote, std::string local, const Progress& progress,
            const Notice& notice)
      : channel_(channel), unit_(unit), remote_(std::move(remote)), local_(std::move(local)), progress_(progress),
        notice_(notice) {}

  // Every name checked before anything is made: a lie in the listing
  // makes nothing.
  Result Check(const std::vector<TreeEntry>& entries) const {
    std::set<std::string> names;
    std::set<std::string> dirs;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const std::vector<std::string>& parts = entries[i].parts;
      const std::string joined = Join(parts, parts.size());
      if (parts.size() > 1 && dirs.count(Join(parts, parts.size() - 1)) == 0) {
        return Refuse("outside a directory it listed", joined);
      }
      if (!names.insert(joined).second) {
        return Refuse("twice", joined);
      }
      if (entries[i].kind == transfer::RecordDirectory) {
        dirs.insert(joined);
      }
    }
    return Succeeded();
  }

  Result Make(const std::vector<TreeEntry>& entries) {
    Result checked = Check(entries);
    if (!checked.Ok()) {
      return checked;
    }
    bool made = false;
    if (::mkdir(local_.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return LocalFailed(errno, local_);
    }
    root_.Reset(::open(local_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.Valid()) {
      return LocalFailed(errno, local_);
    }
    if (made) {
      modes_.emplace_back(std::vector<std::string>{}, entries[0].mode);
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Result result = MakeEntry(entries[i]);
      if (!result.Ok()) {
        return result;
      }
    }
    // Modes last, deepest first: a directory without write permission
    // still took its entries.
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
      UniqueFd dir = OpenUnder(root_.Get(), it->first, it->first.size());
      if (!dir.Valid() || ::fchmod(dir.Get(), static_cast<mode_t>(it->second & 0777)) != 0) {
        return LocalFailed(errno, LocalName(Join(it->first, it->first.size())), "cannot set the mode of");
      }
    }
    return Succeeded();
  }

 private:
  std::string LocalName(const std::string& joined) const { return local_ + "/" + joined; }

  Result Refuse(const std::string& why, const std::string& joined) const {
    return Failed(QV_FAILED_PROTOCOL, "remote " + Printable(remote_) + ": the guest listed " + Printable(joined) + " " + why);
  }

  Result MakeEntry(const TreeEntry& entry) {
    const std::size_t depth = entry.parts.size();
    const std::string joined = Join(entry.parts, depth);
    const std::string parent = Join(entry.parts, depth - 1);
    const std::string remoteName = remote_ + "/" + joined;
    if (entry.kind == transfer::RecordSkipped) {
      notice_.Tell("skipped " + Printable(remoteName) + " (" + entry.skipped + ")");
      return Succeeded();
    }
    UniqueFd dir = OpenUnder(root_.Get(), entry.parts, depth - 1);
    if (!dir.Valid()) {
      return LocalFailed(errno, LocalName(parent));
    }
    const std::string& name = entry.parts.back();
    if (entry.kind == transfer::RecordDirectory) {
      if (::mkdirat(dir.Get(), name.c_str(), 0700) == 0) {
        modes_.emplace_back(entry.parts, entry.mode);
      } else {
        struct stat held {};
        if (errno != EEXIST || ::fstatat(dir.Get(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(held.st_mode)) {
          return LocalFailed(errno == EEXIST ? ENOTDIR : errno, LocalName(joined));
        }
      }
      return Succeeded();
    }
    if (entry.kind == transfer::RecordLink) {
      const int error = transfer::PlaceLink(dir.Get(), name, entry.target);
      return error == 0 ? Succeeded() : LocalFailed(error, LocalName(joined));
    }
    transfer::AtomicFile file;
    int error = file.Open(std::move(dir), name);
    if (error != 0) {
      return LocalFailed(error, LocalName(joined));
    }
    mode_t mode = 0;
    Result result = ReceiveFile(channel_, unit_, remoteName, file.Fd(), LocalName(joined), progress_.ForFile(), mode);
    if (!result.Ok()) {
      return result;
    }
    struct stat written {};
    if (::fstat(file.Fd(), &written) == 0) {
      progress_.FileDone(static_cast<std::uint64_t>(written.st_size));
    }
    error = file.Place(mode);
    return error == 0 ? Succeeded() : LocalFailed(error, LocalName(joined), "cannot place");
  }

  void* channel_;
  std::uint32_t unit_;
  std::string remote_;
  std::string local_;
  TreeProgress progress_;
  Notice notice_;
  UniqueFd root_;
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> modes_;
};

}  // namespace

Result GetTree(void* channel, std::uint32_t unit, const std::string& remote, const std::string& local,
               const Progress& progress, const Notice& notice) {
  const std::string subject = "remote " + Printable(remote);
  ListingReceiver listing(channel, unit);
  std::uint32_t exitCode = 0;
  const std::uint32_t status = CallRunner(channel, unit, {std::string(transfer::OpList), remote}, listing, exitCode);
  if (status != 0) {
    return LinkFailed(status, "listing of " + subject);
  }
  Result result = listing.Judge(exitCode, subject);
  if (!result.Ok()) {
    return result;
  }
  return TreeMaker(channel, unit, remote, local, progress, notice).Make(listing.Entries());
}

}  // namespace qv::host
