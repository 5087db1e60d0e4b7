// The hypervisor device on a POSIX host: each attached handle is linked to a
// guest endpoint listening on the Unix stream socket <dir>/<target>.sock.
//
// On the link every frame is a 32-bit little-endian length and that many
// bytes. The attach sends the 264-byte attach record as the first frame and
// takes the endpoint's 4-byte status frame as the answer. After that each
// write is one frame and each frame from the endpoint fills one read whole.
//
// Frames are taken off the socket by the thread that waits for them: a
// waiter holding the link's reading turn receives whatever has arrived, hands
// whole frames to pending reads oldest first and keeps the rest for reads to
// come, so an answer wakes the waiting thread directly, with no thread hop in
// between. Checking on a read without waiting (a wait of 0 ms, or
// GetOverlappedResult without waiting) receives what has arrived too. A
// background thread takes the turn for reads still pending after their last
// waiter gave up, so they complete on their own as on Windows. The socket is read only
// while reads are pending and at most one buffer ahead, so a guest that
// floods faster than the host reads is held back by the socket, not by host
// memory.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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
constexpr std::size_t FrameHeaderBytes = 4;
constexpr std::size_t InputBytes = std::size_t{64} * 1024;  // received ahead of the reads, at most
// A read nobody waits for is served by the background thread after this long.
constexpr auto UnwatchedGrace = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

struct Link {
  std::string dir;
  int socket = -1;
  int wake = -1;  // an eventfd that interrupts the turn holder's poll
  std::thread background;

  std::mutex mutex;  // guards everything below
  std::condition_variable turnOrReads;  // waiters that wait for the turn or their read
  std::condition_variable unwatched;    // the background thread
  std::deque<StandinRequest*> pendingReads;
  // Received bytes not yet handed out: whole frames, then at most one partial.
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(InputBytes);
  std::size_t inputBegin = 0;
  std::size_t inputEnd = 0;
  bool attached = false;
  bool broken = false;
  bool closing = false;
  bool reading = false;             // someone holds the reading turn
  bool backgroundReading = false;   // and it is the background thread
  int waiters = 0;                  // threads pumping this link
  int waitersAsleep = 0;            // of those, the ones not holding the turn
  bool lastReadPended = false;      // the guest answers rather than streams
  Clock::time_point unwatchedSince;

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
    case EAGAIN:
    case EINPROGRESS:
      return ERROR_SEM_TIMEOUT;  // the endpoint's queue stayed full
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    default:
      return ERROR_NOT_READY;
  }
}

// The length of the whole frame at the front of the input, if one is there.
// A header declaring more than any endpoint may send breaks the link.
bool FrontFrame(Link& link, std::uint32_t* length) {
  const std::size_t buffered = link.inputEnd - link.inputBegin;
  if (buffered < FrameHeaderBytes) {
    return false;
  }
  *length = LoadLittleEndian(link.input.data() + link.inputBegin);
  if (*length > MaxFrameBytes) {
    link.broken = true;
    return false;
  }
  return buffered - FrameHeaderBytes >= *length;
}

// Puts the front frame into a read and consumes it: the whole frame, or
// ERROR_MORE_DATA when it does not fit (the frame is discarded). Returns the
// read's status; the byte count is set on the request.
DWORD FrameIntoRead(Link& link, std::uint32_t length, StandinRequest* read) {
  const std::uint8_t* frame = link.input.data() + link.inputBegin + FrameHeaderBytes;
  link.inputBegin += FrameHeaderBytes + length;
  if (length > StandinRequestLength(read)) {
    StandinSetRequestInformation(read, 0);
    return ERROR_MORE_DATA;
  }
  if (length > 0) {
    std::memcpy(StandinRequestBuffer(read), frame, length);
  }
  StandinSetRequestInformation(read, length);
  return ERROR_SUCCESS;
}

void WakeTurnHolder(Link& link) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(link.wake, &one, sizeof one);
}

void FailPendingReads(Link& link, DWORD error) {
  while (!link.pendingReads.empty()) {
    StandinRequest* read = link.pendingReads.front();
    link.pendingReads.pop_front();
    StandinCompleteRequest(read, error, 0);
  }
}

// Hands whole frames to pending reads, oldest first.
void DeliverFrames(Link& link) {
  std::uint32_t length = 0;
  while (!link.pendingReads.empty() && FrontFrame(link, &length)) {
    StandinRequest* read = link.pendingReads.front();
    link.pendingReads.pop_front();
    const DWORD status = FrameIntoRead(link, length, read);
    StandinCompleteRequest(read, status, status == ERROR_SUCCESS ? length : 0);
  }
  if (link.broken) {
    FailPendingReads(link, ERROR_BROKEN_PIPE);
  }
  if (link.waitersAsleep > 0) {
    link.turnOrReads.notify_all();
  }
}

// Receives what has arrived without waiting and hands out whole frames.
// Called with the mutex held, by the turn holder or with nobody holding it.
void ReceiveArrived(Link& link) {
  if (link.input.size() - link.inputEnd < FrameHeaderBytes + MaxFrameBytes) {
    std::memmove(link.input.data(), link.input.data() + link.inputBegin, link.inputEnd - link.inputBegin);
    link.inputEnd -= link.inputBegin;
    link.inputBegin = 0;
  }
  const ssize_t got =
      recv(link.socket, link.input.data() + link.inputEnd, link.input.size() - link.inputEnd, MSG_DONTWAIT);
  if (got > 0) {
    link.inputEnd += static_cast<std::size_t>(got);
  } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    link.broken = true;  // the endpoint closed the link or it failed
  }
  DeliverFrames(link);
}

// With the reading turn held: waits until the socket has data (or the wake
// fd fires, or the deadline passes) and receives it. False on time-out.
bool ReadTurn(Link& link, std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool untilDeadline) {
  int timeout = -1;
  if (untilDeadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
  }
  pollfd ready[2] = {{link.socket, POLLIN, 0}, {link.wake, POLLIN, 0}};
  lock.unlock();
  const int count = poll(ready, 2, timeout);
  if (count > 0 && (ready[1].revents & POLLIN) != 0) {
    std::uint64_t drained;
    [[maybe_unused]] const ssize_t got = read(link.wake, &drained, sizeof drained);
  }
  lock.lock();
  if (count > 0 && ready[0].revents != 0) {
    ReceiveArrived(link);
  }
  return count != 0;
}

bool StillPending(const Link& link, const StandinRequest* request) {
  for (const StandinRequest* read : link.pendingReads) {
    if (read == request) {
      return true;
    }
  }
  return false;
}

void Pump(void* fileContext, StandinRequest* request, DWORD milliseconds) {
  Link& link = *static_cast<Link*>(fileContext);
  const bool limited = milliseconds != INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
  std::unique_lock<std::mutex> lock(link.mutex);
  ++link.waiters;
  if (link.backgroundReading) {
    WakeTurnHolder(link);  // a waiter reads for itself
  }
  while (StillPending(link, request) && !link.broken && !link.closing) {
    if (!link.reading) {
      link.reading = true;
      const bool inTime = ReadTurn(link, lock, deadline, limited);
      link.reading = false;
      if (link.waitersAsleep > 0) {
        link.turnOrReads.notify_all();
      }
      if (!inTime) {
        break;
      }
      continue;
    }
    ++link.waitersAsleep;
    bool inTime = true;
    if (limited) {
      inTime = link.turnOrReads.wait_until(lock, deadline) == std::cv_status::no_timeout;
    } else {
      link.turnOrReads.wait(lock);
    }
    --link.waitersAsleep;
    if (!inTime) {
      break;
    }
  }
  if (--link.waiters == 0 && !link.pendingReads.empty()) {
    link.unwatchedSince = Clock::now();
    link.unwatched.notify_one();
  }
}

// Serves reads that nobody waits for, after a short grace.
void ServeUnwatched(Link* link) {
  std::unique_lock<std::mutex> lock(link->mutex);
  while (!link->closing) {
    const bool unwatched = !link->pendingReads.empty() && link->waiters == 0 && !link->reading && !link->broken;
    if (!unwatched) {
      link->unwatched.wait(lock);
      continue;
    }
    if (Clock::now() < link->unwatchedSince + UnwatchedGrace) {
      link->unwatched.wait_until(lock, link->unwatchedSince + UnwatchedGrace);
      continue;
    }
    link->reading = true;
    link->backgroundReading = true;
    while (!link->closing && !link->broken && link->waiters == 0 && !link->pendingReads.empty()) {
      ReadTurn(*link, lock, Clock::time_point{}, false);
    }
    link->reading = false;
    link->backgroundReading = false;
    if (link->waitersAsleep > 0) {
      link->turnOrReads.notify_all();
    }
  }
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
  std::uint8_t answer[FrameHeaderBytes + AnswerBytes];
  // An endpoint whose listen queue is full would hold connect() forever: the
  // attach waits for it as long as for the answer.
  const timeval limit{AnswerTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = ConnectError(errno);
  } else if (const timeval none{0, 0}; setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
             !SendFrame(fd, record, AttachRecordBytes)) {
    error = ERROR_BROKEN_PIPE;
  } else if ((error = ReceiveBefore(fd, answer, sizeof answer, AnswerTimeoutMs)) == ERROR_SUCCESS) {
    if (LoadLittleEndian(answer) != AnswerBytes) {
      error = ERROR_BROKEN_PIPE;  // not an answer this device understands
    } else {
      error = LoadLittleEndian(answer + FrameHeaderBytes);
    }
  }
  const int wake = error == ERROR_SUCCESS ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (error == ERROR_SUCCESS && wake < 0) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    close(fd);
    return error;
  }
  std::lock_guard<std::mutex> lock(link.mutex);
  link.socket = fd;
  link.wake = wake;
  link.attached = true;
  link.background = std::thread(ServeUnwatched, &link);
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
  std::uint32_t length = 0;
  // While the guest streams, the next frame is often on the wire already;
  // while it answers requests, the look would only cost a system call.
  if (link.pendingReads.empty() && !link.reading && !link.broken && !link.lastReadPended &&
      !FrontFrame(link, &length)) {
    ReceiveArrived(link);
  }
  if (link.pendingReads.empty() && FrontFrame(link, &length)) {
    link.lastReadPended = false;
    return FrameIntoRead(link, length, request);
  }
  link.lastReadPended = true;
  if (link.broken) {
    return ERROR_BROKEN_PIPE;
  }
  // The caller is about to wait and read for itself, so the background thread
  // is not woken here: only a waiter that leaves with reads still pending
  // hands them to it.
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
      if (link.reading) {
        WakeTurnHolder(link);  // it may be waiting on the wire for this very read
      }
      if (link.waitersAsleep > 0) {
        link.turnOrReads.notify_all();
      }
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
    if (link->wake >= 0) {
      WakeTurnHolder(*link);
    }
    link->turnOrReads.notify_all();
    link->unwatched.notify_all();
  }
  if (link->background.joinable()) {
    link->background.join();
  }
  if (link->socket >= 0) {
    close(link->socket);
  }
  if (link->wake >= 0) {
    close(link->wake);
  }
  delete link;
}

}  // namespace

const StandinDriver& GuestLinkDriver() {
  static const StandinDriver driver{Open, Dispatch, Cancel, Close, nullptr, Pump};
  return driver;
}

}  // namespace standin
