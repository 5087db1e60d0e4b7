// The hypervisor device on a POSIX host: each attached handle is linked to a
// guest endpoint listening on the Unix stream socket <dir>/<target>.sock.
//
// The link speaks the frames of LinkFrame.h: the attach sends the attach
// record as the first frame and takes the endpoint's status frame as the
// answer. After that each write is one frame and each frame from the
// endpoint fills one read whole; LinkReader.h says who takes them off the
// socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "DescriptorPassing.h"
#include "HypervisorDir.h"
#include "LinkFrame.h"
#include "LinkReader.h"
#include "StandinInternal.h"
#include "StreamHandOver.h"
#include "UniqueFd.h"
#include "UnixAddress.h"
#include "transport/AttachRequest.h"

namespace standin {

namespace {

constexpr int AnswerTimeoutMs = 5000;
constexpr int MillisecondsPerSecond = 1000;

struct Link {
  std::string dir;
  // The endpoint's connection while it handed the guest's stream over
  // (StreamHandOver.h): held open for the session, its close the detach.
  qv::UniqueFd session;
  qv::UniqueFd socket;  // declared before the reader, which reads it until it is gone
  std::unique_ptr<LinkReader> reader;
  std::mutex attachMutex;         // one attach at a time
  std::atomic<bool> attached{false};  // set once socket and reader are in place
  std::mutex writeMutex;  // frames from two threads never interleave
};

// Sends all of `length` bytes, after `header` when there is one.
bool SendAll(int socket, const std::uint8_t* header, std::size_t headerLength, const void* data, std::size_t length) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(header), headerLength}, {const_cast<void*>(data), length}};
  int first = 0;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<std::size_t>(2 - first);
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto done = static_cast<std::size_t>(sent);
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return true;
}

bool SendFrame(int socket, const void* data, std::uint32_t length) {
  std::uint8_t header[qv::link::FrameLengthBytes];
  qv::link::EncodeFrameLength(header, length);
  return SendAll(socket, header, sizeof header, data, length);
}

// Receives exactly `length` bytes before the deadline, and a descriptor
// passed with them into `passed`: 0, ERROR_BROKEN_PIPE or ERROR_SEM_TIMEOUT.
DWORD ReceiveBefore(int socket, std::uint8_t* bytes, std::size_t length, int timeoutMs, qv::UniqueFd& passed) {
  while (length > 0) {
    pollfd waiting{socket, POLLIN, 0};
    const int ready = poll(&waiting, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return ERROR_SEM_TIMEOUT;
    }
    const ssize_t got = qv::link::ReceiveWithDescriptor(socket, bytes, length, MSG_DONTWAIT, passed);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return ERROR_BROKEN_PIPE;
    }
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return ERROR_SUCCESS;
}

DWORD ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case ECONNREFUSED:
      return ERROR_NOT_READY;
    case EAGAIN:
    case EINPROGRESS:
      return ERROR_SEM_TIMEOUT;  // the endpoint's queue stayed full
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_NOT_READY;
  }
}

// Connects to the endpoint at `path`. An endpoint whose listen queue is full
// would hold connect() forever: the attach waits for it as long as for the
// answer.
DWORD ConnectEndpoint(const std::string& path, qv::UniqueFd& connected) {
  sockaddr_un address{};
  socklen_t addressLength = 0;
  if (!qv::link::MakeUnixAddress(path, address, addressLength)) {
    return ERROR_FILE_NOT_FOUND;
  }
  qv::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const timeval limit{AnswerTimeoutMs / MillisecondsPerSecond, 0};
  const timeval none{0, 0};
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    return ConnectError(errno);
  }
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    return ERROR_BROKEN_PIPE;
  }
  connected = std::move(fd);
  return ERROR_SUCCESS;
}

// Sends the attach record, asking for the guest's stream itself, and returns
// the endpoint's answer: its status, or the link's failure. An admitted
// handle whose endpoint passed the stream gets it in `stream`.
DWORD ExchangeAttach(int socket, const std::uint8_t* record, qv::UniqueFd& stream) {
  std::uint8_t asking[qv::AttachRequestBytes];
  std::memcpy(asking, record, sizeof asking);
  qv::link::AskForHandOver(asking, sizeof asking);
  if (!SendFrame(socket, asking, sizeof asking)) {
    return ERROR_BROKEN_PIPE;
  }
  std::uint8_t answer[qv::link::AttachAnswerFrameBytes];
  qv::UniqueFd passed;
  const DWORD received = ReceiveBefore(socket, answer, sizeof answer, AnswerTimeoutMs, passed);
  if (received != ERROR_SUCCESS) {
    return received;
  }
  const qv::link::FrameCut cut = qv::link::CutFrame(answer, sizeof answer, qv::link::AttachAnswerBytes);
  if (cut.result != qv::link::CutResult::Frame || cut.length != qv::link::AttachAnswerBytes) {
    return ERROR_BROKEN_PIPE;  // not an answer this device understands
  }
  const DWORD status = qv::LoadWord(cut.body, 0);
  if (status == ERROR_SUCCESS && passed.Valid()) {
    // Its endpoint no longer carries the session: a stream this device
    // cannot speak on leaves the handle with nothing to talk to.
    if (!qv::link::IsUnixStream(passed.Get())) {
      return ERROR_BROKEN_PIPE;
    }
    stream = std::move(passed);
  }
  return status;
}

// Whoever can create or replace a socket in the hypervisor directory can pose
// as the guest and read every command line sent to it, so no connection is
// made through a directory that the trust rule refuses. It is checked at
// every attach, not once at open: the directory may change in between.
DWORD CheckDir(const std::string& dir) {
  std::string why;
  switch (qv::link::CheckHypervisorDir(dir, why)) {
    case qv::link::DirTrust::Trusted:
      return ERROR_SUCCESS;
    case qv::link::DirTrust::Absent:
      return ERROR_FILE_NOT_FOUND;
    case qv::link::DirTrust::Untrusted:
      break;
  }
  return ERROR_ACCESS_DENIED;
}

DWORD Attach(Link& link, StandinRequest* request) {
  if (StandinRequestLength(request) < qv::AttachRequestBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(link.attachMutex);
  if (link.attached.load(std::memory_order_acquire)) {
    return ERROR_INVALID_FUNCTION;
  }
  if (const DWORD trust = CheckDir(link.dir); trust != ERROR_SUCCESS) {
    return trust;
  }
  const auto* record = static_cast<const std::uint8_t*>(StandinRequestBuffer(request));
  const std::string path =
      qv::link::TargetSocketPath(link.dir, qv::LoadWord(record, qv::AttachOffsetTarget));
  qv::UniqueFd socket;
  qv::UniqueFd stream;
  DWORD error = ConnectEndpoint(path, socket);
  if (error == ERROR_SUCCESS) {
    error = ExchangeAttach(socket.Get(), record, stream);
  }
  if (error != ERROR_SUCCESS) {
    return error;
  }
  qv::UniqueFd session;
  if (stream.Valid()) {
    session = std::move(socket);
    socket = std::move(stream);
  }
  link.reader = LinkReader::Start(socket.Get(), &error);
  if (!link.reader) {
    return error;
  }
  link.session = std::move(session);
  link.socket = std::move(socket);
  link.attached.store(true, std::memory_order_release);
  return ERROR_SUCCESS;
}

DWORD Write(Link& link, StandinRequest* request) {
  const DWORD length = StandinRequestLength(request);
  if (length > qv::link::MaxFrameBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!link.attached.load(std::memory_order_acquire)) {
    return ERROR_INVALID_FUNCTION;
  }
  if (link.reader->IsBroken()) {
    return ERROR_NO_DATA;
  }
  std::lock_guard<std::mutex> lock(link.writeMutex);
  if (!SendFrame(link.socket.Get(), StandinRequestBuffer(request), length)) {
    return ERROR_NO_DATA;
  }
  StandinSetRequestInformation(request, length);
  return ERROR_SUCCESS;
}

DWORD Read(Link& link, StandinRequest* request) {
  if (!link.attached.load(std::memory_order_acquire)) {
    return ERROR_INVALID_FUNCTION;
  }
  return link.reader->Submit(request);
}

DWORD Open(void*, void** fileContext) {
  auto link = std::make_unique<Link>();
  link->dir = qv::link::HypervisorDir();
  struct stat info {};
  if (stat(link->dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return ERROR_FILE_NOT_FOUND;
  }
  *fileContext = link.release();
  return ERROR_SUCCESS;
}

DWORD Dispatch(void* fileContext, StandinRequest* request) {
  Link& link = *static_cast<Link*>(fileContext);
  switch (StandinRequestGetKind(request)) {
    case StandinRequestControl:
      return StandinRequestControlCode(request) == qv::IOCTL_CHANNEL_ATTACH ? Attach(link, request)
                                                                            : ERROR_INVALID_FUNCTION;
    case StandinRequestWrite:
      return Write(link, request);
    case StandinRequestRead:
      return Read(link, request);
  }
  return ERROR_INVALID_FUNCTION;
}

void Pump(void* fileContext, StandinRequest* request, DWORD milliseconds) {
  Link& link = *static_cast<Link*>(fileContext);
  if (link.attached.load(std::memory_order_acquire)) {
    link.reader->Wait(request, milliseconds);
  }
}

void Cancel(void* fileContext, StandinRequest* request) {
  Link& link = *static_cast<Link*>(fileContext);
  if (link.attached.load(std::memory_order_acquire)) {
    link.reader->Cancel(request);
  }
}

void Close(void* fileContext) { delete static_cast<Link*>(fileContext); }

}  // namespace

const StandinDriver& GuestLinkDriver() {
  static const StandinDriver driver{Open, Dispatch, Cancel, Close, nullptr, Pump};
  return driver;
}

}  // namespace standin
