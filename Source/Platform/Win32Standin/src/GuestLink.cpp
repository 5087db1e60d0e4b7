// The hypervisor device on a POSIX host: each attached handle is linked to a
// guest endpoint listening on the Unix stream socket <dir>/<target>.sock.
//
// On the link every frame is a 32-bit little-endian length and that many
// bytes. The attach sends the 264-byte attach record as the first frame and
// takes the endpoint's 4-byte status frame as the answer. After that each
// write is one frame and each frame from the endpoint fills one read whole.
//
// One reader thread per link takes frames off the socket and hands them to
// the oldest pending read the moment they arrive, or queues a few for reads
// to come; when the queue is full it stops reading, so a guest that floods
// faster than the host reads is held back by the socket instead of growing
// host memory.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "StandinInternal.h"

namespace standin {

namespace {

constexpr DWORD AttachControlCode = 0x83002008;
constexpr DWORD AttachRecordBytes = 264;
constexpr DWORD AnswerBytes = 4;
constexpr DWORD MaxFrameBytes = 8192;
constexpr int AnswerTimeoutMs = 5000;
constexpr std::size_t QueuedFramesLimit = 16;

struct Link {
  std::string dir;
  int socket = -1;
  std::thread reader;

  std::mutex mutex;  // guards everything below
  std::condition_variable roomInQueue;
  std::deque<StandinRequest*> pendingReads;
  std::deque<std::vector<std::uint8_t>> frames;
  bool attached = false;
  bool broken = false;
  bool closing = false;

  std::mutex writeMutex;  // frames from two threads never interleave
};

std::uint32_t LoadLittleEndian(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void StoreLittleEndian(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

std::string HypervisorDir() {
  if (const char* dir = std::getenv("QV_HYPERVISOR_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/qv-hypervisor";
  }
  return "/tmp/qv-hypervisor-" + std::to_string(getuid());
}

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
  std::uint8_t header[4];
  StoreLittleEndian(header, length);
  return SendAll(socket, header, sizeof header, data, length);
}

// Receives exactly `length` bytes; false on end of stream or error.
bool ReceiveAll(int socket, void* data, std::size_t length) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t got = recv(socket, bytes, length, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Receives exactly `length` bytes before the deadline: 0, ERROR_BROKEN_PIPE
// or ERROR_SEM_TIMEOUT.
DWORD ReceiveBefore(int socket, std::uint8_t* bytes, std::size_t length, int timeoutMs) {
  while (length > 0) {
    pollfd waiting{socket, POLLIN, 0};
    const int ready = poll(&waiting, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return ERROR_SEM_TIMEOUT;
    }
    const ssize_t got = recv(socket, bytes, length, MSG_DONTWAIT);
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
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    default:
      return ERROR_NOT_READY;
  }
}

// Puts a frame into a read: the whole frame, or ERROR_MORE_DATA when it does
// not fit (the frame is then discarded). Returns the read's status; its byte
// count is set on the request.
DWORD FrameIntoRead(StandinRequest* read, const std::vector<std::uint8_t>& frame) {
  if (frame.size() > StandinRequestLength(read)) {
    StandinSetRequestInformation(read, 0);
    return ERROR_MORE_DATA;
  }
  if (!frame.empty()) {
    std::memcpy(StandinRequestBuffer(read), frame.data(), frame.size());
  }
  StandinSetRequestInformation(read, static_cast<DWORD>(frame.size()));
  return ERROR_SUCCESS;
}

void CompleteRead(StandinRequest* read, const std::vector<std::uint8_t>& frame) {
  const DWORD status = FrameIntoRead(read, frame);
  StandinCompleteRequest(read, status, status == ERROR_SUCCESS ? static_cast<DWORD>(frame.size()) : 0);
}

void FailPendingReads(Link& link, DWORD error) {
  while (!link.pendingReads.empty()) {
    StandinRequest* read = link.pendingReads.front();
    link.pendingReads.pop_front();
    StandinCompleteRequest(read, error, 0);
  }
}

void ReadFrames(Link* link) {
  std::vector<std::uint8_t> frame;
  frame.reserve(MaxFrameBytes);
  for (;;) {
    std::uint8_t header[4];
    if (!ReceiveAll(link->socket, header, sizeof header)) {
      break;
    }
    const std::uint32_t length = LoadLittleEndian(header);
    if (length > MaxFrameBytes) {
      break;  // no endpoint may send this: the link is broken
    }
    frame.resize(length);
    if (length > 0 && !ReceiveAll(link->socket, frame.data(), length)) {
      break;
    }
    std::unique_lock<std::mutex> lock(link->mutex);
    if (!link->pendingReads.empty()) {
      StandinRequest* read = link->pendingReads.front();
      link->pendingReads.pop_front();
      CompleteRead(read, frame);
      continue;
    }
    link->frames.push_back(frame);
    link->roomInQueue.wait(lock, [link] { return link->frames.size() < QueuedFramesLimit || link->closing; });
    if (link->closing) {
      break;
    }
  }
  std::lock_guard<std::mutex> lock(link->mutex);
  link->broken = true;
  FailPendingReads(*link, ERROR_BROKEN_PIPE);
}

DWORD Attach(Link& link, StandinRequest* request) {
  if (StandinRequestLength(request) < AttachRecordBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.attached) {
      return ERROR_INVALID_FUNCTION;
    }
  }
  const auto* record = static_cast<const std::uint8_t*>(StandinRequestBuffer(request));
  const std::string path = link.dir + "/" + std::to_string(LoadLittleEndian(record)) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return ERROR_FILE_NOT_FOUND;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD error = ERROR_SUCCESS;
  std::uint8_t answer[4 + AnswerBytes];
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = ConnectError(errno);
  } else if (!SendFrame(fd, record, AttachRecordBytes)) {
    error = ERROR_BROKEN_PIPE;
  } else if ((error = ReceiveBefore(fd, answer, sizeof answer, AnswerTimeoutMs)) == ERROR_SUCCESS) {
    if (LoadLittleEndian(answer) != AnswerBytes) {
      error = ERROR_BROKEN_PIPE;  // not an answer this device understands
    } else {
      error = LoadLittleEndian(answer + 4);
    }
  }
  if (error != ERROR_SUCCESS) {
    close(fd);
    return error;
  }
  std::lock_guard<std::mutex> lock(link.mutex);
  link.socket = fd;
  link.attached = true;
  link.reader = std::thread(ReadFrames, &link);
  return ERROR_SUCCESS;
}

DWORD Write(Link& link, StandinRequest* request) {
  const DWORD length = StandinRequestLength(request);
  if (length > MaxFrameBytes) {
    return ERROR_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.attached) {
      return ERROR_INVALID_FUNCTION;
    }
    if (link.broken) {
      return ERROR_NO_DATA;
    }
  }
  std::lock_guard<std::mutex> lock(link.writeMutex);
  if (!SendFrame(link.socket, StandinRequestBuffer(request), length)) {
    return ERROR_NO_DATA;
  }
  StandinSetRequestInformation(request, length);
  return ERROR_SUCCESS;
}

DWORD Read(Link& link, StandinRequest* request) {
  std::lock_guard<std::mutex> lock(link.mutex);
  if (!link.attached) {
    return ERROR_INVALID_FUNCTION;
  }
  if (!link.frames.empty()) {
    std::vector<std::uint8_t> frame = std::move(link.frames.front());
    link.frames.pop_front();
    link.roomInQueue.notify_one();
    return FrameIntoRead(request, frame);
  }
  if (link.broken) {
    return ERROR_BROKEN_PIPE;
  }
  link.pendingReads.push_back(request);
  return ERROR_IO_PENDING;
}

DWORD Open(void*, void** fileContext) {
  auto* link = new Link;
  link->dir = HypervisorDir();
  struct stat info {};
  if (stat(link->dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    delete link;
    return ERROR_FILE_NOT_FOUND;
  }
  *fileContext = link;
  return ERROR_SUCCESS;
}

DWORD Dispatch(void* fileContext, StandinRequest* request) {
  Link& link = *static_cast<Link*>(fileContext);
  switch (StandinRequestGetKind(request)) {
    case StandinRequestControl:
      return StandinRequestControlCode(request) == AttachControlCode ? Attach(link, request)
                                                                     : ERROR_INVALID_FUNCTION;
    case StandinRequestWrite:
      return Write(link, request);
    case StandinRequestRead:
      return Read(link, request);
  }
  return ERROR_INVALID_FUNCTION;
}

void Cancel(void* fileContext, StandinRequest* request) {
  Link& link = *static_cast<Link*>(fileContext);
  std::lock_guard<std::mutex> lock(link.mutex);
  for (auto it = link.pendingReads.begin(); it != link.pendingReads.end(); ++it) {
    if (*it == request) {
      link.pendingReads.erase(it);
      StandinCompleteRequest(request, ERROR_OPERATION_ABORTED, 0);
      return;
    }
  }
}

void Close(void* fileContext) {
  auto* link = static_cast<Link*>(fileContext);
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    link->closing = true;
    FailPendingReads(*link, ERROR_OPERATION_ABORTED);
    link->roomInQueue.notify_all();
  }
  if (link->socket >= 0) {
    shutdown(link->socket, SHUT_RDWR);
  }
  if (link->reader.joinable()) {
    link->reader.join();
  }
  if (link->socket >= 0) {
    close(link->socket);
  }
  delete link;
}

}  // namespace

const StandinDriver& GuestLinkDriver() {
  static const StandinDriver driver{Open, Dispatch, Cancel, Close, nullptr};
  return driver;
}

}  // namespace standin
