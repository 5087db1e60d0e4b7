// The links of one loop: admitted, their output written out, their epoll
// interest kept to what they can take, and closed in one place. The link
// set gives its runs their outlet (Runs/RunOutlet.h): a run's output and
// exit reach its link only through here, and a link's pause ends here.
//
// Output is read when it arrives and written at once; only when a link's
// host reads slower than its command writes (or pings faster than it
// reads the answers) does output queue, and past a high-water mark the loop
// stops reading that link's pipes and its input until the host catches up,
// so memory stays flat (LinkSession.h states the bound).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Base/EpollInterest.h"
#include "Links/FrameQueue.h"
#include "Links/HandOff.h"
#include "Links/LinkKind.h"
#include "Links/LinkSession.h"
#include "Runs/RunOutlet.h"
#include "Runs/RunSet.h"
#include "UniqueFd.h"

namespace qv::runner {

class LinkSet {
 public:
  // `runs` may be constructed after the set; it is not used before.
  LinkSet(RunnerShared& shared, EpollSet& epoll, WorkerInbox& inbox, RunSet& runs);
  LinkSet(const LinkSet&) = delete;
  LinkSet& operator=(const LinkSet&) = delete;
  ~LinkSet() = default;

  Link& Admit(LinkKind kind, UniqueFd owned, int inFd, int outFd);
  Link* Find(std::uint64_t id);
  // The ids of the links `which` picks, to act on while links may close.
  std::vector<std::uint64_t> Pick(bool (*which)(const Link&)) const;
  bool Any(bool (*which)(const Link&)) const;

  // Writes out what the link holds, framing held text as the host takes
  // the queue; once it has room again, its runs' pipes are read again.
  void Flush(Link& link);
  // Asks epoll for what the link can take now.
  void UpdateInterest(Link& link);
  // The one place a link closes: its runs go with it.
  void Close(Link& link);
  // Drops every link at once, once the loop has ended its runs.
  void Clear() { links_.clear(); }
  // The standard-stream link has closed: the runner ends once its runs have.
  bool EndsRunner() const { return runnerLinkClosed_; }

  // The runs' way to their links, valid while the set is.
  RunOutlet Outlet();

 private:
  // What the outlet calls (RunOutlet.h says what each does).
  ssize_t ReadOutput(std::uint64_t link, int fd, std::uint32_t unit);
  bool Flush(std::uint64_t link);
  void TellText(std::uint64_t link, std::uint32_t unit, const std::string& text);
  void TellExit(std::uint64_t link, std::uint32_t unit, std::uint32_t exitCode);

  RunnerShared& shared_;
  EpollSet& epoll_;
  WorkerInbox& inbox_;
  RunSet& runs_;
  FramePool pool_;  // declared before the links, whose queues draw on it
  std::unordered_map<std::uint64_t, Link> links_;
  bool runnerLinkClosed_ = false;
};

}  // namespace qv::runner
