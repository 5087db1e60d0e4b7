// One event loop of the runner: it serves guest links, answers their host
// messages, starts commands and streams their output back.
//
// The main loop watches a signalfd for the stop signals and for SIGCHLD,
// which it needs only to reap what commands leave behind. With --listen it
// serves no link itself: it accepts connections and hands each to the least
// busy of a few worker loops (about one per core), each on a thread of its
// own, by adding the connection to that loop's epoll set. Every loop owns
// its links and the commands they started; it learns of a command's end
// through a pidfd in its epoll set and reaps it itself. Kills by unit go
// through ProcessGroups, which all loops share.
//
// Output is read when it arrives and written at once; only when a link's
// host reads slower than its command writes does output queue, and past a
// high-water mark the loop stops reading that link's pipes until the host
// catches up, so memory stays flat.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Endpoints.h"
#include "FrameQueue.h"
#include "HostMessage.h"
#include "ProcessGroups.h"
#include "UniqueFd.h"

namespace qv::runner {

enum class LinkKind { Socket, Stdio, Device };

enum class LinkState {
  AwaitingAttach,  // the first frame must be the attach request
  Attached,        // one host message per frame
  Discarding,      // device only: input dropped until the host hangs up
  HostGone,        // device only: no host connected; watching for the next
};

struct Link {
  explicit Link(FramePool& pool) : out(pool) {}
  std::uint64_t id = 0;
  LinkKind kind = LinkKind::Socket;
  LinkState state = LinkState::AwaitingAttach;
  UniqueFd owned;  // the socket or device; stdio uses 0 and 1 unowned
  int inFd = -1;
  int outFd = -1;
  std::vector<std::uint8_t> input;
  std::size_t inputUsed = 0;
  FrameQueue out;
  std::uint32_t inEvents = 0;  // what epoll watches on inFd now
  std::uint32_t outEvents = 0;  // on outFd, when it differs from inFd
  bool inRegistered = false;
  bool outRegistered = false;
  bool pipesPaused = false;  // the host reads slower than its commands write
  bool broken = false;       // to close (or, for a device, to forget its host)
  std::vector<std::uint64_t> runs;
};

struct Run {
  std::uint64_t id = 0;
  std::uint64_t linkId = 0;  // 0 once its link is gone: killed, awaiting reaping
  std::uint32_t unit = 0;
  pid_t pid = -1;
  UniqueFd output;
  bool outputWatched = false;
  UniqueFd exitWatch;  // the command's pidfd: readable once it has ended
  bool exitWatched = false;
  bool reaped = false;
  std::uint32_t exitCode = 0;
};

// What every loop of one runner shares.
struct RunnerShared {
  ProcessGroups groups;
  std::atomic<std::uint64_t> nextLinkId{1};
  UniqueFd stop;  // an eventfd in every worker's set, written once to stop them all
};

class RunnerLoop {
 public:
  // A worker names the main loop that hands it links.
  explicit RunnerLoop(RunnerShared& shared, RunnerLoop* main = nullptr);
  RunnerLoop(const RunnerLoop&) = delete;
  RunnerLoop& operator=(const RunnerLoop&) = delete;
  ~RunnerLoop();

  // The main loop: signals, subreaping. Call before any thread starts.
  bool Start(std::string& error);
  // Serves the socket's links on `workers` loops of their own; fewer when
  // the descriptor limit is tight, since each loop holds one.
  bool AddListener(const std::string& path, unsigned workers, std::string& error);
  bool AddStdio(std::string& error);
  bool AddDevice(const std::string& path, std::string& error);

  // Serves until a stop signal (a worker: until the main loop stops it), or
  // until the stdio link has closed and its commands are gone. Returns the
  // process exit status.
  int Serve();

 private:
  struct Worker {
    std::unique_ptr<RunnerLoop> loop;
    std::thread thread;
  };

  bool OpenEpoll(std::string& error);
  bool StartWorker(std::string& error);
  bool StartWorkers(unsigned count, std::string& error);
  void Dispatch(std::uint64_t token, std::uint32_t events);
  void AcceptLinks();
  void HandOff(int fd);
  void ArmListener(int operation);
  void AdoptLink(int fd, std::uint32_t events);
  void OnSignals();
  void ReapLeftovers();
  void OnRunExit(std::uint64_t runId);
  void MarkReaped(Run& run, int status);

  Link& NewLink(LinkKind kind, int inFd, int outFd);
  Link* FindLink(std::uint64_t id);
  void OnLinkInput(Link& link);
  void ParseFrames(Link& link);
  void HandleFrame(Link& link, const std::uint8_t* bytes, std::size_t count);
  void AnswerAttach(Link& link);
  void Malformed(Link& link, const std::string& reason);
  void FlushLink(Link& link);
  void UpdateLinkInterest(Link& link);
  void SettleBrokenLinks();
  void DetachRuns(Link& link);
  void CloseLink(Link& link);
  void ForgetHost(Link& link);
  void WatchForHosts();

  void StartRun(Link& link, const HostMessage& message);
  void AppendOutputText(Link& link, std::uint32_t unit, const std::string& text);
  void AppendExit(Link& link, std::uint32_t unit, std::uint32_t exitCode);
  void KillUnit(std::uint32_t unit);
  void OnRunOutput(std::uint64_t runId);
  void DrainRun(Run& run, bool untilDry);
  void FinishRun(Run& run);
  void CloseRunOutput(Run& run);
  void WatchRunOutput(Run& run, bool watch);
  void DrainDeferred();

  void Watch(int fd, std::uint64_t token, std::uint32_t events, bool& registered, std::uint32_t& current);
  void Unwatch(int fd, bool& registered);
  void StopEverything();

  RunnerShared& shared_;
  RunnerLoop* const main_;  // null in the main loop itself
  UniqueFd epoll_;
  UniqueFd signals_;
  UniqueFd listener_;
  std::unique_ptr<ListenerPath> listenerPath_;
  FramePool pool_;
  std::unordered_map<std::uint64_t, Link> links_;
  std::unordered_map<std::uint64_t, Run> runs_;
  std::unordered_map<pid_t, std::uint64_t> runsByPid_;
  std::vector<std::uint64_t> drainLater_;
  std::uint64_t nextId_ = 1;
  std::vector<Worker> workers_;
  std::size_t nextWorker_ = 0;                // where the search for the least busy starts
  std::atomic<std::size_t> linkCount_{0};     // links handed to this worker
  std::atomic<bool> listenerPaused_{false};  // out of descriptors until a link closes
  bool stdioLink_ = false;
  bool stdioClosed_ = false;
  bool stopRequested_ = false;
};

}  // namespace qv::runner
