// A run with options, as the host asks for it (TransferWire.h: the "run"
// operation): its options taken apart and checked, and the accounts a
// --user names, read from the guest's own passwd and group files (no name
// service: the runner also runs statically linked).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::runner {

struct RunRequestOptions {
  std::vector<std::string> env;  // NAME=VALUE, in the order given
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::optional<std::uint32_t> stdinId;
  bool binary = false;
  std::vector<std::string> argv;  // the program and its arguments
};

// From the strings after the operation's name. Returns an empty string, or
// what is wrong (for an "option" error record).
std::string ParseRunRequest(const std::vector<std::string>& strings, RunRequestOptions& options);

// A decimal number of at most ten digits that fits 32 bits, nothing else.
bool ParseDecimal32(const std::string& text, std::uint32_t& value);

struct Account {
  std::string name;  // empty for a number with no entry
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::vector<gid_t> groups;  // the primary group and every group listing the name
};

// The most supplementary groups taken for one account.
inline constexpr std::size_t MaxAccountGroups = 256;

// A name from the passwd file, or a number (with its entry when there is
// one, else its own number as group and / as home). False: no such user.
bool FindAccount(const std::string& who, Account& account, const char* passwdPath = "/etc/passwd",
                 const char* groupPath = "/etc/group");

// The program's environment: `base`, then HOME, USER and LOGNAME of the
// account when there is one, then each NAME=VALUE override, a later one of
// a name replacing an earlier.
std::vector<std::string> BuildEnvironment(char* const* base, const Account* account,
                                          const std::vector<std::string>& overrides);

}  // namespace qv::runner
