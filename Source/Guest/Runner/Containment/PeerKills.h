// Kills passed between the runners of one guest. A unit is the guest's, not
// a runner's: a VM may run one runner per vCPU or one per serial port, and a
// kill that arrives on any of them must end that unit's runs on all of them.
//
// Each runner given the same --peer-dir binds a datagram socket there
// (runner-<pid>.sock). A kill from a host is applied here and then sent to
// every other socket in the directory; a kill that arrives from a peer is
// applied here only, never passed on. Only the runner's own user can reach
// the sockets: the directory must be one qv::link::CheckHypervisorDir
// trusts (0700 when made here), each socket is 0600, and every datagram's
// sender credentials (SO_PASSCRED) must name the runner's own uid, so a
// local process of another user can neither send a kill nor pose as a peer.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "UniqueFd.h"

namespace qv::runner {

class ProcessGroups;

class PeerKills {
 public:
  PeerKills() = default;
  PeerKills(const PeerKills&) = delete;
  PeerKills& operator=(const PeerKills&) = delete;
  ~PeerKills();

  // Binds this runner's socket in dir (made 0700 when missing) and starts
  // the thread that applies the peers' kills to groups. Call before the
  // worker loops start. 0, or -errno with a diagnostics line saying why.
  int Open(const std::string& dir, ProcessGroups& groups);
  bool Enabled() const { return socket_.Valid(); }

  // Sends a kill of unit to every other runner in the directory. A socket
  // nobody serves any more (its runner died) is removed.
  void Pass(std::uint32_t unit) const;

 private:
  // Binds and sets up the socket at path; 0 or -errno, with nothing bound
  // left behind.
  int Bind(const std::string& path);
  void Receive(ProcessGroups& groups) const;

  std::string dir_;
  std::string ownName_;
  UniqueFd socket_;
  UniqueFd stop_;  // an eventfd: the receiving thread ends when it is written
  std::thread receiver_;
};

}  // namespace qv::runner
