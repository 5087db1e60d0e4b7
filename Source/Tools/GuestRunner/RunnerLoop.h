// The runner's single-threaded event loop: it accepts guest links, answers
// their host messages, starts commands and streams their output back.
//
// One epoll set watches every link, every command's output pipe and a
// signalfd for SIGCHLD and the stop signals. Output is read when it arrives
// and written at once; only when a link's host reads slower than its command
// writes does output queue, and past a high-water mark the loop stops reading
// that link's pipes until the host catches up, so memory stays flat.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Endpoints.h"
#include "FrameQueue.h"
#include "HostMessage.h"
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
  bool reaped = false;
  std::uint32_t exitCode = 0;
};

class RunnerLoop {
 public:
  RunnerLoop();
  RunnerLoop(const RunnerLoop&) = delete;
  RunnerLoop& operator=(const RunnerLoop&) = delete;
  ~RunnerLoop();

  bool Start(std::string& error);
  bool AddListener(const std::string& path, std::string& error);
  bool AddStdio(std::string& error);
  bool AddDevice(const std::string& path, std::string& error);

  // Serves until a stop signal, or until the stdio link has closed and its
  // commands are gone. Returns the process exit status.
  int Serve();

 private:
  void Dispatch(std::uint64_t token, std::uint32_t events);
  void AcceptLinks();
  void WatchListener();
  void OnSignals();
  void ReapChildren();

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
  bool listenerWatched_ = false;
  bool stdioLink_ = false;
  bool stdioClosed_ = false;
  bool stopRequested_ = false;
};

}  // namespace qv::runner
