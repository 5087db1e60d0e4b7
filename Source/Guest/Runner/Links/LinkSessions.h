// What the hosts of a loop's links say: input read and cut into frames,
// each frame an event of the session table (qv::link::VmSession.h), and
// the table's action carried out; the hosts' hang-ups and returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Links/HandOff.h"
#include "Links/HostMessage.h"
#include "Links/LinkSession.h"
#include "Links/LinkSet.h"
#include "Runs/RunSet.h"
#include "VmSession.h"

namespace qv::runner {

class LinkSessions {
 public:
  LinkSessions(RunnerShared& shared, LinkSet& links, RunSet& runs);

  // A link's epoll event; outOnly: its output descriptor's alone.
  void OnLinkEvent(std::uint64_t id, std::uint32_t events, bool outOnly);
  // Links the acceptor handed over, their attach record read already.
  void Adopt(std::vector<HandedLink> handed);
  // Gives each link that hung up during the last event its HungUp step.
  void SettleHungUp();
  // Looks at each device link without a host for the next one.
  void WatchForHosts();
  bool AnyHostGone() const;
  // Whether a link answered a transfer's step and its next one is worth
  // polling for until `until` (InputSpin.h); PollEnded says whether the
  // poll caught an event.
  bool PollWanted(InputSpin::Clock::time_point& until) const;
  void PollEnded(bool caught);

 private:
  void Read(Link& link);
  // Cuts and serves whole frames while the output queue has room.
  void Serve(Link& link);
  void CutFrames(Link& link);
  void OnFrame(Link& link, const std::uint8_t* bytes, std::size_t count);
  void Step(Link& link, link::VmEvent event, const std::string& reason, const HostMessage* message);
  void Conclude(Link& link, link::VmAction action, const std::string& reason);
  void EndSession(Link& link);
  void ServeMessage(Link& link, const HostMessage& message);
  // Whose a socket link's runs are: its peer's, when the runner runs peers'
  // runs as them and the peer is neither root nor the runner's user;
  // false when its peer's credentials cannot be read.
  bool AssignRunCredentials(Link& link) const;

  RunnerShared& shared_;
  LinkSet& links_;
  RunSet& runs_;
  std::uint64_t pollLink_ = 0;  // the link that asked for a poll, or 0
  InputSpin::Clock::time_point pollUntil_{};
};

}  // namespace qv::runner
