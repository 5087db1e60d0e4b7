// A scripted hypervisor device for tests, registered under the device path
// for its lifetime in place of the built-in guest link.
//
// Each read takes the next scripted reply: delivered at once, after a delay,
// or failed. A read with no reply scripted pends until one is scripted (the
// guest sending later) or it is cancelled; replies scripted with no read
// waiting are kept for the next read. Writes complete at once, after a
// delay, or fail, and every write and attach record is kept for inspection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "GuestMessages.h"
#include "Win32Standin/StandinDevice.h"

struct Completion {
  enum Mode { AtOnce, Later, FailAtOnce, FailLater };
  Mode mode = AtOnce;
  DWORD error = 0;
  std::chrono::milliseconds delay{0};
};

inline Completion AtOnce() { return {}; }
inline Completion Later(int ms) { return {Completion::Later, 0, std::chrono::milliseconds(ms)}; }
inline Completion FailAtOnce(DWORD error) { return {Completion::FailAtOnce, error, {}}; }
inline Completion FailLater(DWORD error, int ms = 10) {
  return {Completion::FailLater, error, std::chrono::milliseconds(ms)};
}

class ScriptedDevice {
 public:
  ScriptedDevice();
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // Script. Each may be called at any time, from any thread.
  void RefuseOpen(DWORD error);
  void RefuseAttach(DWORD error);
  // The close leaves this in the closing thread's last-error value, as a
  // platform's clean-up may.
  void DirtyLastErrorOnClose(DWORD error);
  void SetWrites(Completion completion);  // for all later writes
  void Reply(Bytes bytes, Completion completion = AtOnce());
  void ReplyFail(DWORD error, bool later = false);

  // What the library did.
  std::vector<Bytes> Writes() const;
  std::vector<Bytes> AttachRecords() const;
  int ReadsIssued() const;
  int ReadsPending() const;
  // Waits until `count` reads are pending (a run is waiting on the guest).
  bool WaitForPendingReads(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Scripted {
    Bytes bytes;
    Completion completion;
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    StandinRequest* request;
    DWORD error;
    DWORD bytes;
  };

  static DWORD Open(void* driver, void** file);
  static DWORD Dispatch(void* file, StandinRequest* request);
  static void Cancel(void* file, StandinRequest* request);
  static void Close(void* file);

  DWORD Control(StandinRequest* request);
  DWORD Write(StandinRequest* request);
  DWORD Read(StandinRequest* request);
  // Serves a read with a scripted reply; returns the immediate status or
  // ERROR_IO_PENDING. Called with the mutex held.
  DWORD Serve(StandinRequest* read, const Scripted& reply);
  void RunTimers();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DWORD openError_ = 0;
  DWORD attachError_ = 0;
  DWORD closeError_ = 0;
  Completion writes_;
  std::deque<Scripted> replies_;
  std::deque<StandinRequest*> waitingReads_;
  std::vector<Timer> timers_;
  std::vector<Bytes> written_;
  std::vector<Bytes> attachRecords_;
  int readsIssued_ = 0;
  bool stopping_ = false;
  std::thread timerThread_;
};
