#include "ScriptedDevice.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr const char* DevicePath = "\\\\.\\Nimbrovane-QV-Hypervisor";
constexpr DWORD AttachCode = 0x83002008;
}  // namespace

ScriptedDevice::ScriptedDevice() : timerThread_([this] { RunTimers(); }) {
  const StandinDriver driver{Open, Dispatch, Cancel, Close, this, nullptr};
  StandinRegisterDevice(DevicePath, &driver);
}

ScriptedDevice::~ScriptedDevice() {
  StandinUnregisterDevice(DevicePath);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  timerThread_.join();
}

void ScriptedDevice::RefuseOpen(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = error;
}

void ScriptedDevice::RefuseAttach(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachError_ = error;
}

void ScriptedDevice::DirtyLastErrorOnClose(DWORD error) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeError_ = error;
}

void ScriptedDevice::SetWrites(Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_ = completion;
}

void ScriptedDevice::Reply(Bytes bytes, Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  Scripted reply{std::move(bytes), completion};
  if (!waitingReads_.empty()) {
    StandinRequest* read = waitingReads_.front();
    waitingReads_.pop_front();
    const DWORD status = Serve(read, reply);
    if (status != ERROR_IO_PENDING) {
      StandinCompleteRequest(read, status, status == ERROR_SUCCESS ? static_cast<DWORD>(reply.bytes.size()) : 0);
    }
  } else {
    replies_.push_back(std::move(reply));
  }
  changed_.notify_all();
}

void ScriptedDevice::ReplyFail(DWORD error, bool later) {
  Reply({}, later ? FailLater(error) : FailAtOnce(error));
}

std::vector<Bytes> ScriptedDevice::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

std::vector<Bytes> ScriptedDevice::AttachRecords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attachRecords_;
}

int ScriptedDevice::ReadsIssued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readsIssued_;
}

int ScriptedDevice::ReadsPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(waitingReads_.size());
}

bool ScriptedDevice::WaitForPendingReads(int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(waitingReads_.size()) >= count; });
}

DWORD ScriptedDevice::Open(void* driver, void** file) {
  auto* self = static_cast<ScriptedDevice*>(driver);
  std::lock_guard<std::mutex> lock(self->mutex_);
  *file = self;
  return self->openError_;
}

DWORD ScriptedDevice::Dispatch(void* file, StandinRequest* request) {
  auto* self = static_cast<ScriptedDevice*>(file);
  switch (StandinRequestGetKind(request)) {
    case StandinRequestControl:
      return self->Control(request);
    case StandinRequestWrite:
      return self->Write(request);
    case StandinRequestRead:
      return self->Read(request);
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD ScriptedDevice::Control(StandinRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* in = static_cast<const std::uint8_t*>(StandinRequestBuffer(request));
  attachRecords_.emplace_back(in, in + StandinRequestLength(request));
  if (StandinRequestControlCode(request) != AttachCode) {
    return ERROR_INVALID_FUNCTION;
  }
  return attachError_;
}

DWORD ScriptedDevice::Write(StandinRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* data = static_cast<const std::uint8_t*>(StandinRequestBuffer(request));
  const DWORD length = StandinRequestLength(request);
  switch (writes_.mode) {
    case Completion::AtOnce:
      written_.emplace_back(data, data + length);
      StandinSetRequestInformation(request, length);
      return ERROR_SUCCESS;
    case Completion::FailAtOnce:
      return writes_.error;
    case Completion::Later:
      written_.emplace_back(data, data + length);
      timers_.push_back({std::chrono::steady_clock::now() + writes_.delay, request, ERROR_SUCCESS, length});
      break;
    case Completion::FailLater:
      timers_.push_back({std::chrono::steady_clock::now() + writes_.delay, request, writes_.error, 0});
      break;
  }
  changed_.notify_all();
  return ERROR_IO_PENDING;
}

DWORD ScriptedDevice::Read(StandinRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++readsIssued_;
  if (replies_.empty()) {
    waitingReads_.push_back(request);
    changed_.notify_all();
    return ERROR_IO_PENDING;
  }
  const Scripted reply = std::move(replies_.front());
  replies_.pop_front();
  return Serve(request, reply);
}

DWORD ScriptedDevice::Serve(StandinRequest* read, const Scripted& reply) {
  const auto size = static_cast<DWORD>(reply.bytes.size());
  const bool fits = size <= StandinRequestLength(read);
  if (fits && size > 0) {
    std::memcpy(StandinRequestBuffer(read), reply.bytes.data(), size);
  }
  const DWORD status = fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
  switch (reply.completion.mode) {
    case Completion::AtOnce:
      StandinSetRequestInformation(read, fits ? size : 0);
      return status;
    case Completion::FailAtOnce:
      return reply.completion.error;
    case Completion::Later:
      timers_.push_back({std::chrono::steady_clock::now() + reply.completion.delay, read, status, fits ? size : 0});
      break;
    case Completion::FailLater:
      timers_.push_back({std::chrono::steady_clock::now() + reply.completion.delay, read, reply.completion.error, 0});
      break;
  }
  changed_.notify_all();
  return ERROR_IO_PENDING;
}

void ScriptedDevice::Cancel(void* file, StandinRequest* request) {
  auto* self = static_cast<ScriptedDevice*>(file);
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto waiting = std::find(self->waitingReads_.begin(), self->waitingReads_.end(), request);
  if (waiting != self->waitingReads_.end()) {
    self->waitingReads_.erase(waiting);
    StandinCompleteRequest(request, ERROR_OPERATION_ABORTED, 0);
    return;
  }
  auto timer = std::find_if(self->timers_.begin(), self->timers_.end(),
                            [request](const Timer& t) { return t.request == request; });
  if (timer != self->timers_.end()) {
    self->timers_.erase(timer);
    StandinCompleteRequest(request, ERROR_OPERATION_ABORTED, 0);
  }
}

void ScriptedDevice::Close(void* file) {
  auto* self = static_cast<ScriptedDevice*>(file);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // One device serves every handle in a test; a close completes what is left.
  for (StandinRequest* read : self->waitingReads_) {
    StandinCompleteRequest(read, ERROR_OPERATION_ABORTED, 0);
  }
  self->waitingReads_.clear();
  for (const Timer& timer : self->timers_) {
    StandinCompleteRequest(timer.request, ERROR_OPERATION_ABORTED, 0);
  }
  self->timers_.clear();
  if (self->closeError_ != 0) {
    SetLastError(self->closeError_);
  }
}

void ScriptedDevice::RunTimers() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, next->due);
      continue;
    }
    const Timer due = *next;
    timers_.erase(next);
    StandinCompleteRequest(due.request, due.error, due.bytes);
  }
}
