#include "LinkReader.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace standin {

namespace {

using Clock = LinkReader::Clock;

// Received ahead of the reads, at most: one receive takes in up to 32 full
// frames, and what does not fit stays in the socket, holding the guest back.
constexpr std::size_t InputBytes = std::size_t{256} * 1024;
// Below this much room at the end of the input, the partial frame at its
// front moves to the start: a receive always has room for a whole frame.
constexpr std::size_t ReceiveRoom = qv::link::FrameLengthBytes + qv::link::MaxFrameBytes;
// A timed waiter blocks in the receive itself for at most this long at a
// time, then looks whether its read was cancelled meanwhile: a cancel from
// another thread cannot interrupt a blocking receive.
constexpr auto ReceiveQuantum = std::chrono::milliseconds(10);
// The kernel keeps a socket's receive timeout in clock ticks, so it may run
// this much longer (one tick at 100 Hz). A wait with less time left than a
// quantum and this polls instead, whose timer keeps the deadline.
constexpr auto ReceiveTimeoutOverrun = std::chrono::milliseconds(10);
// A receive that takes in this much says the guest is ahead of the reads:
// the next read looks at the socket before it pends.
constexpr std::size_t LookFirstBytes = InputBytes / 4;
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

// What a receive returned, as the reader acts on it.
LinkReader::Received Classify(ssize_t got) {
  LinkReader::Received received;
  if (got > 0) {
    received.bytes = static_cast<std::size_t>(got);
  } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    received.hungUp = true;  // the endpoint closed the link or it failed
  }
  return received;
}

timeval TimeoutOf(std::chrono::microseconds wait) {
  const std::chrono::seconds whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return timeval{static_cast<time_t>(whole.count()), static_cast<suseconds_t>((wait - whole).count())};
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

// The input is left uninitialised: its pages are touched only as far as
// the guest fills them.
LinkReader::LinkReader(int socket, qv::UniqueFd wake)
    : socket_(socket), wake_(std::move(wake)), input_(new std::uint8_t[InputBytes]) {}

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
  if (kept_.empty() && state_ == State::Idle && lookFirst_ && !FrontFrame(cut)) {
    ReceiveArrived();
  }
  if (kept_.empty() && FrontFrame(cut)) {
    return FrameIntoRead(cut, read);
  }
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
  bool block = true;  // in the receive, until a quantum passes with nothing
  while (inTime && Kept(read)) {
    if (state_ == State::Idle) {
      TakeTurn(State::WaiterReads);
      inTime = ReadTurn(lock, deadline, block);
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
  cut = qv::link::CutFrame(input_.get() + inputBegin_, inputEnd_ - inputBegin_);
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

// Makes room at the end of the input for a receive. Reads are kept only
// while no whole frame is buffered, so what moves is one partial frame.
void LinkReader::MakeRoom() {
  if (inputBegin_ == inputEnd_) {
    inputBegin_ = inputEnd_ = 0;
  } else if (InputBytes - inputEnd_ < ReceiveRoom) {
    std::memmove(input_.get(), input_.get() + inputBegin_, inputEnd_ - inputBegin_);
    inputEnd_ -= inputBegin_;
    inputBegin_ = 0;
  }
}

// Adds what a receive took in at the end of the input and hands out whole
// frames; the frames that came before a hang-up are still delivered.
void LinkReader::TakeIn(const Received& received) {
  inputEnd_ += received.bytes;
  lookFirst_ = received.bytes >= LookFirstBytes;
  DeliverFrames();
  if (received.hungUp) {
    Break();
  }
}

// Receives what has arrived without waiting and hands out whole frames.
void LinkReader::ReceiveArrived() {
  MakeRoom();
  TakeIn(Classify(recv(socket_, input_.get() + inputEnd_, InputBytes - inputEnd_, MSG_DONTWAIT)));
}

void LinkReader::WakeHolder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

// With the reading turn held: one wait for data and one receive into the
// room at the end of the input, with the lock released. While the turn is
// held nobody else receives or moves the input, and the others only consume
// whole frames before inputEnd_, so the room is the holder's alone. A waiter
// blocks in the receive (one system call for an answer or a batch of output)
// while `block`, which ends once a quantum passed with nothing: from then on
// it polls, interruptible and without a timer. False on time-out.
bool LinkReader::ReadTurn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool& block) {
  const State reading = state_;
  MakeRoom();
  std::uint8_t* room = input_.get() + inputEnd_;
  const std::size_t roomBytes = InputBytes - inputEnd_;
  lock.unlock();
  Received received;
  if (block && reading == State::WaiterReads && ReceiveWithin(room, roomBytes, deadline, received)) {
    block = received.bytes > 0 || received.hungUp;
  } else {
    received = PollAndReceive(room, roomBytes, deadline);
  }
  lock.lock();
  if (state_ == reading) {
    TakeIn(received);
  }
  return !received.timedOut;
}

// Lock released: waits in poll() for data or the wake fd, then receives.
LinkReader::Received LinkReader::PollAndReceive(std::uint8_t* room, std::size_t roomBytes,
                                                Clock::time_point deadline) {
  pollfd ready[2] = {{socket_, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  const int count = poll(ready, 2, PollTimeout(deadline));
  if (count > 0 && (ready[1].revents & POLLIN) != 0) {
    std::uint64_t drained;
    [[maybe_unused]] const ssize_t got = read(wake_.Get(), &drained, sizeof drained);
  }
  Received received;
  received.timedOut = count == 0;
  if (count > 0 && ready[0].revents != 0) {
    received = Classify(recv(socket_, room, roomBytes, MSG_DONTWAIT));
  }
  return received;
}

// Lock released: blocks in the receive until data or the end of a quantum.
// False, having done nothing, when the deadline is nearer than a quantum
// could overrun (poll's timer keeps it) or the timeout cannot be set. The
// socket's receive timeout is set once, by the first holder that blocks.
bool LinkReader::ReceiveWithin(std::uint8_t* room, std::size_t roomBytes, Clock::time_point deadline,
                               Received& received) {
  if (deadline != NoDeadline && deadline - Clock::now() < ReceiveQuantum + ReceiveTimeoutOverrun) {
    return false;
  }
  if (!receiveTimeoutSet_) {
    const timeval timeout = TimeoutOf(ReceiveQuantum);
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      return false;
    }
    receiveTimeoutSet_ = true;
  }
  received = Classify(recv(socket_, room, roomBytes, 0));  // a quantum's end is not the deadline
  return true;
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
      bool block = false;  // a waiter that comes must be able to take over at once
      ReadTurn(lock, NoDeadline, block);
    }
    ReleaseTurn(State::BackgroundReads);
  }
}

}  // namespace standin
