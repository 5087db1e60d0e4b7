// One event loop of the runner: it serves guest links, answers their host
// messages, starts commands and streams their output back.
//
// With --listen the main thread serves no link itself: its acceptor hands
// each connection to the least busy of a few worker loops (about one per
// core), each on a thread of its own. With --stdio or --device the main
// thread's loop serves the link, and the acceptor only watches signals.
// Every loop owns its links and the runs they started; it learns of a
// run's end through the program's pidfd and its group's events, or its
// shepherd's status pipe, in its epoll set, and reaps the program or the
// shepherd itself. Kills by unit go through ProcessGroups, which all loops
// share.
//
// Output is read when it arrives and written at once; only when a link's
// host reads slower than its command writes (or pings faster than it
// reads the answers) does output queue, and past a high-water mark the loop
// stops reading that link's pipes and its input until the host catches up,
// so memory stays flat (LinkSession.h states the bound).
//
// The parts: links are admitted in AdmitLink and closed in CloseLink; a
// frame's meaning comes from the session table (OnFrame, ApplyStep); a run
// starts in StartRun, is killed in KillRun, has its output read and framed
// in DrainRun and is retired in RetireRun.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Base/EpollInterest.h"
#include "Links/FrameQueue.h"
#include "Links/HandOff.h"
#include "Links/HostMessage.h"
#include "Links/LinkSession.h"
#include "Links/LinkSources.h"
#include "Runs/RunTable.h"
#include "Launch/Shepherd.h"

namespace qv::runner {

// Tokens of a layer above go to whoever added them to the loop's set.
class ForeignEvents {
 public:
  virtual void OnForeignEvent(std::uint64_t token) = 0;

 protected:
  ~ForeignEvents() = default;
};

class LinkLoop {
 public:
  explicit LinkLoop(RunnerShared& shared);
  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;
  ~LinkLoop();

  bool Open(std::string& error);
  // A worker also watches the shared stop eventfd and its inbox.
  bool OpenAsWorker(std::string& error);
  EpollSet& Epoll() { return epoll_; }
  WorkerInbox& Inbox() { return inbox_; }

  bool AddStdio(std::string& error);
  bool AddDevice(const std::string& path, std::string& error);

  // Serves until RequestStop (a worker: until the stop eventfd), or until
  // the stdio link has closed and its commands are gone; then kills and
  // reaps what is left. Returns the process exit status.
  int Serve(ForeignEvents* foreign);
  void RequestStop() { stopRequested_ = true; }

  // Reaps any child that has ended, as SIGCHLD asks the main loop to.
  void ReapLeftovers();

 private:
  bool CheckPollable(int fd, const char* which, std::string& error);
  bool Finished() const;
  void Dispatch(std::uint64_t token, std::uint32_t events, ForeignEvents* foreign);

  // Links (LinkLoop.cpp).
  Link& AdmitLink(LinkKind kind, UniqueFd owned, int inFd, int outFd);
  Link* FindLink(std::uint64_t id);
  void AdoptHandedLinks();
  // Whose a socket link's runs are: its peer's, when the runner runs peers'
  // runs as them and the peer is neither root nor the runner's user;
  // false when its peer's credentials cannot be read.
  bool AssignRunCredentials(Link& link) const;
  void OnLinkEvent(std::uint64_t id, std::uint32_t events, bool outOnly);
  void FlushLink(Link& link);
  void UpdateLinkInterest(Link& link);
  void SettleHungUpLinks();
  void CloseLink(Link& link);
  void WatchForHosts();
  bool AnyHostGone() const;

  // Input and the session (LinkFrames.cpp).
  void OnLinkInput(Link& link);
  void ServeInput(Link& link);
  void CutFrames(Link& link);
  void OnFrame(Link& link, const std::uint8_t* bytes, std::size_t count);
  void ApplyStep(Link& link, link::VmEvent event, const std::string& reason, const HostMessage* message);
  void Conclude(Link& link, link::VmAction action, const std::string& reason);
  void EndSession(Link& link);
  void AnswerAttach(Link& link);
  void ServeMessage(Link& link, const HostMessage& message);

  // Operations the runner serves itself (LinkOperations.cpp).
  void ServeOperation(Link& link, const HostMessage& message);
  void StartOptionRun(Link& link, std::uint32_t unit, const std::vector<std::string>& strings);
  void AnswerOperation(Link& link, std::uint32_t unit, const std::string& errorRecord);

  // Runs (LinkRuns.cpp).
  void StartRun(Link& link, const HostMessage& message);
  void StartProgram(Link& link, std::uint32_t unit, const std::vector<std::string>& args,
                    const LaunchSettings& settings);
  void KillRun(Run& run);
  void DetachRuns(Link& link);
  void OnRunOutput(std::uint64_t runId);
  void OnRunExit(std::uint64_t runId);
  void OnShepherdReport(Run& run, const ShepherdRecord& record);
  void ProgramEnded(Run& run, std::uint32_t exitCode);
  void ShepherdEnded(Run& run);
  void OnGroupRunEvent(Run& run);
  void GroupProgramReaped(Run& run, int status);
  void GroupEmptied(Run& run);
  void ReleaseGroup(Run& run);
  void DrainRun(Run& run, bool untilDry);
  void FinishRun(Run& run);
  void RetireRun(Run& run);
  void PausePipes(Link& link);
  void ResumePipes(Link& link);
  void DrainResumed();
  void EndAllRuns();
  void AppendOutputText(Link& link, std::uint32_t unit, const std::string& text);
  void AppendExit(Link& link, std::uint32_t unit, std::uint32_t exitCode);

  RunnerShared& shared_;
  EpollSet epoll_;
  EpollInterest stopInterest_;
  WorkerInbox inbox_;
  EpollInterest inboxInterest_;
  FramePool pool_;
  std::unordered_map<std::uint64_t, Link> links_;
  RunTable runs_;
  // Exited runs whose link resumed reading pipes: drained after the event,
  // since their pipes may never signal again.
  std::vector<std::uint64_t> resumed_;
  bool isWorker_ = false;
  bool servesStdio_ = false;
  bool stdioClosed_ = false;
  bool stopRequested_ = false;
};

}  // namespace qv::runner
