// Where guest endpoints live, and when that place may be trusted.
//
// The hypervisor directory is QV_HYPERVISOR_DIR, else
// $XDG_RUNTIME_DIR/qv-hypervisor, else /tmp/qv-hypervisor-<uid>; target N is
// the socket <dir>/N.sock. Whoever can create or replace a socket there can
// pose as the guest (and read every command line sent to it), so the
// directory is used only when it is a real directory, not a symbolic link,
// owned by the user or by root and writable by no one else, as tmux and
// OpenSSH demand of their socket directories.
#pragma once

#include <cstdint>
#include <string>

namespace qv::link {

std::string HypervisorDir();

std::string TargetSocketPath(const std::string& dir, std::uint32_t target);

enum class DirTrust {
  Trusted,
  Absent,     // nothing there: no endpoint, nothing to fear
  Untrusted,  // `why` says what is wrong, for the user
};

DirTrust CheckHypervisorDir(const std::string& dir, std::string& why);

// Creates the directory (mode 0700, its parent must exist) unless it is
// there, then checks it. False with the reason in error.
bool CreateHypervisorDir(const std::string& dir, std::string& error);

}  // namespace qv::link
