// The main thread's part: the stop signals, SIGCHLD (only to reap what
// commands leave behind), and with --listen the listening socket and the
// worker loops it hands connections to.
//
// A connection is admitted here in two steps: its peer's credentials
// (PeerCheck.h), then its attach record, which it must send within a
// deadline while it waits in a small capped table (PendingLinks.h); only
// then does a worker take it.
//
// Running out of descriptors never stops the acceptor (libuv's trick): it
// keeps one descriptor in reserve, and when accept says EMFILE it first
// closes the oldest unattached connection, else gives up the reserve to
// accept and close the newcomer, so that its host hears at once instead of
// waiting in the backlog, and takes the reserve back. Only if even that
// fails does it stop watching the listener, for RetryMilliseconds or until
// a worker frees a descriptor (the shared ListenerGate, HandOff.h).
//
// It also watches the keeper (Keeper.h) and starts another at once when a
// run has killed it (or, should that fail, on a timer until it succeeds).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Base/EpollInterest.h"
#include "Serving/Endpoints.h"
#include "Links/HandOff.h"
#include "Links/LinkLoop.h"
#include "Serving/PeerCheck.h"
#include "Serving/PendingLinks.h"
#include "Serving/WorkerLoops.h"
#include "UnixListener.h"
#include "UniqueFd.h"

namespace qv::runner {

class Acceptor final : public ForeignEvents {
 public:
  // main is the loop on this thread: the acceptor's descriptors join its
  // set, and it serves the stdio or device links, if any.
  Acceptor(RunnerShared& shared, LinkLoop& main);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();

  // Signals and subreaping, on the main loop, which must be open. Call
  // before any thread starts. 0, or -errno with the step that failed as a
  // diagnostics line, as for AddListener.
  int Start();
  // Serves the socket's links on `workers` loops of their own (WorkerLoops).
  // Only peers the policy allows are served.
  int AddListener(const std::string& path, unsigned workers, PeerPolicy policy);

  // Serves until a stop signal, or until the main loop's stdio link has
  // closed and its commands are gone; then stops every worker. Returns the
  // process exit status.
  int Serve();

  void OnForeignEvent(std::uint64_t token) override;

 private:
  void OnSignals();
  void AcceptLinks();
  void Admit(UniqueFd fd);
  bool ConnectionWaiting() const;
  bool ShedOne();
  void PauseListener();
  void ResumeListener();
  void OnTimer();
  void ArmTimer();
  void WatchKeeper();
  void OnKeeperEnded();
  void HandOff(HandedLink link);

  RunnerShared& shared_;
  LinkLoop& main_;
  UniqueFd signals_;
  UniqueFd listener_;
  std::unique_ptr<link::ListenerPath> listenerPath_;
  PeerPolicy policy_;
  UniqueFd reserve_;  // given up only to accept and close a connection
  UniqueFd timer_;    // the next attach deadline or accept retry
  std::chrono::steady_clock::time_point retryAt_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point keeperRetryAt_ = std::chrono::steady_clock::time_point::max();
  // Declared after the descriptors, so they leave the epoll set first.
  EpollInterest signalsInterest_;
  EpollInterest listenerInterest_;
  EpollInterest freedInterest_;
  EpollInterest timerInterest_;
  EpollInterest keeperInterest_;
  PendingLinks pending_;  // its connections go before anything above
  WorkerLoops workers_;
};

}  // namespace qv::runner
