// The main thread's part: the stop signals, SIGCHLD (only to reap what
// commands leave behind), and with --listen the listening socket and the
// worker loops it hands connections to.
//
// The listener is watched and paused only here, on the acceptor's own
// thread; a worker that frees a descriptor says so through the shared
// ListenerGate (HandOff.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EpollInterest.h"
#include "Endpoints.h"
#include "HandOff.h"
#include "LinkLoop.h"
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

  // Signals and subreaping. Call before any thread starts.
  bool Start(std::string& error);
  // Serves the socket's links on `workers` loops of their own; fewer when
  // the descriptor limit is tight, since each loop holds a few.
  bool AddListener(const std::string& path, unsigned workers, std::string& error);

  // Serves until a stop signal, or until the main loop's stdio link has
  // closed and its commands are gone; then stops every worker. Returns the
  // process exit status.
  int Serve();

  void OnForeignEvent(Source source) override;

 private:
  struct Worker {
    std::unique_ptr<LinkLoop> loop;
    std::thread thread;
  };

  bool StartWorkers(unsigned count, std::string& error);
  void StopWorkers();
  void OnSignals();
  void AcceptLinks();
  void HandOff(int fd);

  RunnerShared& shared_;
  LinkLoop& main_;
  UniqueFd signals_;
  UniqueFd listener_;
  std::unique_ptr<ListenerPath> listenerPath_;
  // Declared after the descriptors, so they leave the epoll set first.
  EpollInterest signalsInterest_;
  EpollInterest listenerInterest_;
  EpollInterest freedInterest_;
  std::vector<Worker> workers_;
  std::size_t nextWorker_ = 0;  // where the search for the least busy starts
};

}  // namespace qv::runner
