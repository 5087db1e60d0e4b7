#include "LinkReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace standin {

namespace {

using Clock = LinkReader::Clock;

constexpr std::size_t InputBytes = std::size_t{64} * 1024;  // received ahead of the reads, at most
// The room a receive needs at the end of the input: one whole frame.
constexpr std::size_t ReceiveRoom = qv::link::FrameLengthBytes + qv::link::MaxFrameBytes;
// A read nobody waits for is served by the background thread after this long.
constexpr auto UnwatchedGrace = std::chrono::milliseconds(2);
constexpr Clock::time_point NoDeadline = Clock::time_point::max();
// poll() takes an int; no caller waits anywhere near this long.
constexpr long long LongestPollMs = 1 << 30;

Clock::time_point DeadlineAfter(DWORD milliseconds) {
  return milliseconds == INFINITE ? NoDeadline : Clock::now() + std::chrono::milliseconds(milliseconds);
}

int PollTimeout(Clock::time_point deadline) {
  if (deadline == NoDeadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, LongestPollMs)) : 0;
}

bool IsReading(LinkReader::State state) {
  return state == LinkReader::State::WaiterReads || state == LinkReader::State::BackgroundReads;
}

}  // namespace

std::unique_ptr<LinkReader> LinkReader::Start(int socket, DWORD* error) {
  qv::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::unique_ptr<LinkReader> reader(new LinkReader(socket, std::move(wake)));
  reader->background_ = std::thread(&LinkReader::ServeUnwatched, reader.get());
  return reader;
}

LinkReader::LinkReader(int socket, qv::UniqueFd wake)
    : socket_(socket), wake_(std::move(wake)), input_(InputBytes) {}

LinkReader::~LinkReader() {
  Close();
  if (background_.joinable()) {
    background_.join();
  }
}

// ---- state changes ----

void LinkReader::TakeTurn(State reading) { state_ = reading; }

// A break or the close may have ended the turn meanwhile; those states stay.
void LinkReader::ReleaseTurn(State reading) {
  if (state_ == reading) {
    state_ = State::Idle;
  }
  turnOrReads_.notify_all();
}

void LinkReader::Break() {
  if (state_ == State::Broken || state_ == State::Closed) {
    return;
  }
  const bool polled = IsReading(state_);
  state_ = State::Broken;
  FailKept(ERROR_BROKEN_PIPE);
  if (polled) {
    WakeHolder();
  }
}

void LinkReader::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::Closed) {
    return;
  }
  state_ = State::Closed;
  FailKept(ERROR_OPERATION_ABORTED);
  WakeHolder();
  unwatched_.notify_all();
}

// ---- the requests ----

DWORD LinkReader::Submit(StandinRequest* read) {
  std::lock_guard<std::mutex> lock(mutex_);
  qv::link::FrameCut cut;
  // While the guest streams, the next frame is often on the wire already;
  // while it answers requests, the look would only cost a system call.
  if (kept_.empty() && state_ == State::Idle && !answering_ && !FrontFrame(cut)) {
    ReceiveArrived();
  }
  if (kept_.empty() && FrontFrame(cut)) {
    answering_ = false;
    return FrameIntoRead(cut, read);
  }
  answering_ = true;
  if (state_ == State::Broken || state_ == State::Closed) {
    return ERROR_BROKEN_PIPE;
  }
  // The caller is about to wait and read for itself, so the background thread
  // is not woken here: only a waiter that leaves with reads still kept hands
  // them to it.
  kept_.push_back(read);
  return ERROR_IO_PENDING;
}

void LinkReader::Wait(StandinRequest* read, DWORD milliseconds) {
  const Clock::time_point deadline = DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  if (state_ == State::BackgroundReads) {
    WakeHolder();  // a waiter reads for itself
  }
  bool inTime = true;
  while (inTime && Kept(read)) {
    if (state_ == State::Idle) {
      TakeTurn(State::WaiterReads);
      inTime = ReadTurn(lock, deadline);
      ReleaseTurn(State::WaiterReads);
    } else {
      inTime = Sleep(lock, deadline);
    }
  }
  LeaveWaiting();
}

void LinkReader::Cancel(StandinRequest* read) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find(kept_.begin(), kept_.end(), read);
  if (it == kept_.end()) {
    return;
  }
  kept_.erase(it);
  StandinCompleteRequest(read, ERROR_OPERATION_ABORTED, 0);
  if (IsReading(state_)) {
    WakeHolder();  // it may be waiting on the wire for this very read
  }
  turnOrReads_.notify_all();
}

bool LinkReader::IsBroken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Broken;
}

// ---- with the lock held ----

bool LinkReader::Kept(const StandinRequest* read) const {
  return std::find(kept_.begin(), kept_.end(), read) != kept_.end();
}

// Whether a whole frame lies at the front of the input. A length word over
// what any endpoint may send breaks the link.
bool LinkReader::FrontFrame(qv::link::FrameCut& cut) {
  cut = qv::link::CutFrame(input_.data() + inputBegin_, inputEnd_ - inputBegin_);
  if (cut.result == qv::link::CutResult::TooLong) {
    Break();
  }
  return cut.result == qv::link::CutResult::Frame;
}

// Puts the front frame into a read and consumes it: the whole frame, or
// ERROR_MORE_DATA when it does not fit (the frame is discarded). Returns the
// read's status; the byte count is set on the request.
DWORD LinkReader::FrameIntoRead(const qv::link::FrameCut& cut, StandinRequest* read) {
  inputBegin_ += cut.consumed;
  if (cut.length > StandinRequestLength(read)) {
    StandinSetRequestInformation(read, 0);
    return ERROR_MORE_DATA;
  }
  if (cut.length > 0) {
    std::memcpy(StandinRequestBuffer(read), cut.body, cut.length);
  }
  StandinSetRequestInformation(read, cut.length);
  return ERROR_SUCCESS;
}

void LinkReader::FailKept(DWORD error) {
  while (!kept_.empty()) {
    StandinRequest* read = kept_.front();
    kept_.pop_front();
    StandinCompleteRequest(read, error, 0);
  }
  turnOrReads_.notify_all();
}

// Hands whole frames to kept reads, oldest first.
void LinkReader::DeliverFrames() {
  qv::link::FrameCut cut;
  bool delivered = false;
  while (!kept_.empty() && FrontFrame(cut)) {
    StandinRequest* read = kept_.front();
    kept_.pop_front();
    const DWORD status = FrameIntoRead(cut, read);
    StandinCompleteRequest(read, status, status == ERROR_SUCCESS ? cut.length : 0);
    delivered = true;
  }
  if (delivered) {
    turnOrReads_.notify_all();
  }
}

// Receives what has arrived without waiting and hands out whole frames; the
// frames that came before a hang-up are still delivered.
void LinkReader::ReceiveArrived() {
  if (input_.size() - inputEnd_ < ReceiveRoom) {
    std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
    inputEnd_ -= inputBegin_;
    inputBegin_ = 0;
  }
  const ssize_t got = recv(socket_, input_.data() + inputEnd_, input_.size() - inputEnd_, MSG_DONTWAIT);
  const bool hungUp = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  if (got > 0) {
    inputEnd_ += static_cast<std::size_t>(got);
  }
  DeliverFrames();
  if (hungUp) {
    Break();  // the endpoint closed the link or it failed
  }
}

void LinkReader::WakeHolder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

// With the reading turn held: waits until the socket has data (or the wake
// fd fires, or the deadline passes) and receives it. False on time-out.
bool LinkReader::ReadTurn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const State reading = state_;
  pollfd ready[2] = {{socket_, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  lock.unlock();
  const int count = poll(ready, 2, PollTimeout(deadline));
  if (count > 0 && (ready[1].revents & POLLIN) != 0) {
    std::uint64_t drained;
    [[maybe_unused]] const ssize_t got = read(wake_.Get(), &drained, sizeof drained);
  }
  lock.lock();
  if (count > 0 && ready[0].revents != 0 && state_ == reading) {
    ReceiveArrived();
  }
  return count != 0;
}

// Without the turn: until the turn is free or reads completed. False on time-out.
bool LinkReader::Sleep(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  if (deadline == NoDeadline) {
    turnOrReads_.wait(lock);
    return true;
  }
  return turnOrReads_.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

void LinkReader::LeaveWaiting() {
  if (--waiters_ == 0 && !kept_.empty()) {
    unwatchedSince_ = Clock::now();
    unwatched_.notify_one();
  }
}

// ---- the background thread ----

// Serves reads that nobody waits for, after a short grace.
void LinkReader::ServeUnwatched() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (state_ != State::Closed) {
    const bool unwatched = !kept_.empty() && waiters_ == 0 && state_ == State::Idle;
    if (!unwatched) {
      unwatched_.wait(lock);
      continue;
    }
    if (const Clock::time_point due = unwatchedSince_ + UnwatchedGrace; Clock::now() < due) {
      unwatched_.wait_until(lock, due);
      continue;
    }
    TakeTurn(State::BackgroundReads);
    while (state_ == State::BackgroundReads && waiters_ == 0 && !kept_.empty()) {
      ReadTurn(lock, NoDeadline);
    }
    ReleaseTurn(State::BackgroundReads);
  }
}

}  // namespace standin
