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
// The loop only dispatches: each epoll event goes, by its token's source,
// to the links (LinkSet, their streams and output; LinkSessions, what
// their hosts say) or to the runs (Runs/RunSet.h); a serving token goes
// back to whoever added it.
#pragma once

#include <cstdint>
#include <string>

#include "Base/EpollInterest.h"
#include "Links/HandOff.h"
#include "Links/LinkSessions.h"
#include "Links/LinkSet.h"
#include "Links/LinkSources.h"
#include "Runs/RunSet.h"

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

  // Each 0, or -errno; the caller names what failed ("epoll", "eventfd",
  // the standard streams, the device's path) and a diagnostics line the
  // step within, where there is one.
  int Open();
  // A worker also watches the shared stop eventfd and its inbox.
  int OpenAsWorker();
  EpollSet& Epoll() { return epoll_; }
  WorkerInbox& Inbox() { return inbox_; }

  // -EPERM or -EINVAL when a stream cannot be waited on (a regular file).
  int AddStdio();
  int AddDevice(const std::string& path);

  // Serves until RequestStop (a worker: until the stop eventfd), or until
  // the stdio link has closed and its commands are gone; then kills and
  // reaps what is left. Returns the process exit status.
  int Serve(ForeignEvents* foreign);
  void RequestStop() { stopRequested_ = true; }

  // Reaps any child that has ended, as SIGCHLD asks the main loop to.
  void ReapLeftovers() { runs_.ReapLeftovers(); }

 private:
  int CheckPollable(int fd, const char* which);
  bool Finished() const;
  // Polls every source without sleeping while a link wants its next step
  // soon (InputSpin.h): the events caught, or 0 (or -1) for none.
  int PollBriefly(epoll_event* events);
  void Dispatch(std::uint64_t token, std::uint32_t events, ForeignEvents* foreign);
  void End();

  RunnerShared& shared_;
  EpollSet epoll_;
  EpollInterest stopInterest_;
  WorkerInbox inbox_;
  EpollInterest inboxInterest_;
  // The links before the runs: the runs go first, and tell no link as they do.
  LinkSet links_;
  RunSet runs_;
  LinkSessions sessions_;
  bool servesStdio_ = false;
  bool stopRequested_ = false;
};

}  // namespace qv::runner
