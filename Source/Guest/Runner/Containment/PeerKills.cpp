#include "Containment/PeerKills.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Base/Diagnostics.h"
#include "Base/EventFd.h"
#include "HypervisorDir.h"
#include "Containment/ProcessGroups.h"
#include "UnixAddress.h"
#include "protocol/WireFormat.h"

namespace qv::runner {
namespace {

// A kill between runners: the service tag, then the unit.
constexpr std::size_t PeerKillBytes = 8;
constexpr std::uint32_t OffsetPeerTag = 0;
constexpr std::uint32_t OffsetPeerUnit = 4;
constexpr const char* PeerPrefix = "runner-";
constexpr const char* PeerSuffix = ".sock";
constexpr mode_t PeerSocketMode = 0600;
// A peer whose queue is full gets this long to take a kill, so that one
// wedged runner cannot hold a loop for long.
constexpr long SendPatienceMicroseconds = 100000;

bool IsPeerName(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t prefix = std::strlen(PeerPrefix);
  const std::size_t suffix = std::strlen(PeerSuffix);
  return length > prefix + suffix && std::strncmp(name, PeerPrefix, prefix) == 0 &&
         std::strcmp(name + length - suffix, PeerSuffix) == 0;
}

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

PeerKills::~PeerKills() {
  if (receiver_.joinable()) {
    SignalEventFd(stop_.Get());
    receiver_.join();
  }
  if (socket_.Valid()) {
    ::unlink((dir_ + "/" + ownName_).c_str());
  }
}

int PeerKills::Open(const std::string& dir, ProcessGroups& groups) {
  std::string why;
  if (!link::CreateHypervisorDir(dir, why)) {
    DiagnoseRunner("--peer-dir: " + why);
    return -EPERM;
  }
  dir_ = dir;
  ownName_ = PeerPrefix + std::to_string(::getpid()) + PeerSuffix;
  const std::string path = dir_ + "/" + ownName_;
  int result = Bind(path);
  if (result != 0) {
    return result;
  }
  try {
    receiver_ = std::thread([this, &groups] { Receive(groups); });
  } catch (const std::system_error& failure) {
    DiagnoseRunner(std::string("--peer-dir: cannot start its thread: ") + failure.what());
    ::unlink(path.c_str());
    socket_.Reset();
    return -failure.code().value();
  }
  return 0;
}

int PeerKills::Bind(const std::string& path) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!link::MakeUnixAddress(path, address, length)) {
    DiagnoseRunner("--peer-dir: " + path + " is too long for a socket path");
    return -ENAMETOOLONG;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    const int error = -errno;
    DiagnoseRunner(Why("--peer-dir: socket"));
    return error;
  }
  // A socket of an earlier runner that had this pid and died.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(path.c_str());
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = -errno;
    DiagnoseRunner(Why("--peer-dir: cannot bind " + path));
    return error;
  }
  const int on = 1;
  const timeval patience{0, SendPatienceMicroseconds};
  if (::chmod(path.c_str(), PeerSocketMode) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0) {
    const int error = -errno;
    DiagnoseRunner(Why("--peer-dir: cannot set up " + path));
    ::unlink(path.c_str());
    return error;
  }
  const int opened = OpenEventFd(stop_);
  if (opened != 0) {
    DiagnoseRunner(std::string("--peer-dir: cannot make its thread's stop (eventfd): ") + std::strerror(-opened));
    ::unlink(path.c_str());
    return opened;
  }
  socket_ = std::move(fd);
  return 0;
}

void PeerKills::Pass(std::uint32_t unit) const {
  if (!socket_.Valid()) {
    return;
  }
  std::uint8_t message[PeerKillBytes];
  StoreWord(message, OffsetPeerTag, TagService);
  StoreWord(message, OffsetPeerUnit, unit);
  DIR* listing = ::opendir(dir_.c_str());
  if (listing == nullptr) {
    DiagnoseRunner(Why("cannot pass a kill to the other runners: " + dir_));
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!IsPeerName(entry->d_name) || ownName_ == entry->d_name) {
      continue;
    }
    const std::string path = dir_ + "/" + entry->d_name;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!link::MakeUnixAddress(path, address, length)) {
      continue;
    }
    ssize_t sent;
    do {
      sent = ::sendto(socket_.Get(), message, sizeof message, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0 || errno == ENOENT) {
      continue;  // passed, or that runner just ended
    }
    if (errno == ECONNREFUSED) {
      ::unlink(path.c_str());  // nobody serves it: a runner that died
      continue;
    }
    DiagnoseRunner(Why("cannot pass the kill of unit " + std::to_string(unit) + " to " + path));
  }
  ::closedir(listing);
}

void PeerKills::Receive(ProcessGroups& groups) const {
  pollfd watched[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiagnoseRunner(Why("the peers' kills are no longer heard: poll"));
      return;
    }
    if ((watched[1].revents & POLLIN) != 0) {
      return;
    }
    std::uint8_t message[PeerKillBytes + 1];
    iovec part{message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr received{};
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    received.msg_control = control;
    received.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket_.Get(), &received, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      continue;  // EAGAIN or EINTR; nothing else fails on a bound datagram socket
    }
    ucred sender{};
    bool named = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&received); header != nullptr; header = CMSG_NXTHDR(&received, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len == CMSG_LEN(sizeof sender)) {
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        named = true;
      }
    }
    // Only another runner of this user, with a whole kill and nothing else.
    if (!named || sender.uid != ::geteuid() || sender.pid == ::getpid() ||
        got != static_cast<ssize_t>(PeerKillBytes) || (received.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        LoadWord(message, OffsetPeerTag) != TagService) {
      continue;
    }
    groups.KillUnit(UnitKey{LoadWord(message, OffsetPeerUnit)});
  }
}

}  // namespace qv::runner
