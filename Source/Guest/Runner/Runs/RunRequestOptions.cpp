#include "Runs/RunRequestOptions.h"

#include <cstdio>
#include <fstream>
#include <string_view>

#include "TransferWire.h"

namespace qv::runner {
namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t at = line.find(separator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(at + 1);
  }
}

bool IsNumber(const std::string& text) {
  std::uint32_t ignored = 0;
  return ParseDecimal32(text, ignored);
}

void AddGroup(std::vector<gid_t>& groups, gid_t gid) {
  for (gid_t held : groups) {
    if (held == gid) {
      return;
    }
  }
  if (groups.size() < MaxAccountGroups) {
    groups.push_back(gid);
  }
}

// passwd: name:password:uid:gid:gecos:home:shell
bool FindPasswdEntry(const std::string& who, bool byNumber, std::uint32_t number, const char* path,
                     Account& account) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const std::vector<std::string_view> fields = SplitFields(line, ':');
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    if (fields.size() < 7 || !ParseDecimal32(std::string(fields[2]), uid) ||
        !ParseDecimal32(std::string(fields[3]), gid)) {
      continue;
    }
    if (byNumber ? uid != number : fields[0] != who) {
      continue;
    }
    account.name = std::string(fields[0]);
    account.uid = uid;
    account.gid = gid;
    account.home = std::string(fields[5]);
    return true;
  }
  return false;
}

// group: name:password:gid:member,member
void FindGroups(const char* path, Account& account) {
  AddGroup(account.groups, account.gid);
  if (account.name.empty()) {
    return;
  }
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const std::vector<std::string_view> fields = SplitFields(line, ':');
    std::uint32_t gid = 0;
    if (fields.size() < 4 || !ParseDecimal32(std::string(fields[2]), gid)) {
      continue;
    }
    for (std::string_view member : SplitFields(fields[3], ',')) {
      if (member == account.name) {
        AddGroup(account.groups, gid);
      }
    }
  }
}

std::string_view NameOf(const std::string& assignment) {
  return std::string_view(assignment).substr(0, assignment.find('='));
}

}  // namespace

bool ParseDecimal32(const std::string& text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  std::uint64_t total = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    total = total * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (total > 0xFFFFFFFFULL) {
    return false;
  }
  value = static_cast<std::uint32_t>(total);
  return true;
}

std::string ParseRunRequest(const std::vector<std::string>& strings, RunRequestOptions& options) {
  options = RunRequestOptions{};
  std::size_t i = 0;
  for (; i < strings.size() && !strings[i].empty(); ++i) {
    const std::string& option = strings[i];
    if (StartsWith(option, transfer::RunOptionEnv)) {
      const std::string assignment = option.substr(transfer::RunOptionEnv.size());
      const std::size_t equals = assignment.find('=');
      if (equals == 0 || equals == std::string::npos) {
        return "an environment option is not NAME=VALUE";
      }
      options.env.push_back(assignment);
    } else if (StartsWith(option, transfer::RunOptionCwd)) {
      options.cwd = option.substr(transfer::RunOptionCwd.size());
      if (options.cwd->empty()) {
        return "an empty working directory";
      }
    } else if (StartsWith(option, transfer::RunOptionUser)) {
      options.user = option.substr(transfer::RunOptionUser.size());
      if (options.user->empty()) {
        return "an empty user";
      }
    } else if (StartsWith(option, transfer::RunOptionStdin)) {
      std::uint32_t id = 0;
      if (!ParseDecimal32(option.substr(transfer::RunOptionStdin.size()), id)) {
        return "a standard input option without a number";
      }
      options.stdinId = id;
    } else if (option == transfer::RunOptionBinary) {
      options.binary = true;
    } else {
      return "an unknown run option";
    }
  }
  if (i == strings.size()) {
    return "a run without the empty string that ends its options";
  }
  options.argv.assign(strings.begin() + static_cast<std::ptrdiff_t>(i) + 1, strings.end());
  if (options.argv.empty() || options.argv[0].empty()) {
    return "a run without a program";
  }
  return {};
}

bool FindAccount(const std::string& who, Account& account, const char* passwdPath, const char* groupPath) {
  account = Account{};
  std::uint32_t number = 0;
  const bool byNumber = IsNumber(who) && ParseDecimal32(who, number);
  if (!FindPasswdEntry(who, byNumber, number, passwdPath, account)) {
    if (!byNumber) {
      return false;
    }
    account.uid = number;
    account.gid = number;
    account.home = "/";
  }
  FindGroups(groupPath, account);
  return true;
}

std::vector<std::string> BuildEnvironment(char* const* base, const Account* account,
                                          const std::vector<std::string>& overrides) {
  std::vector<std::string> environment;
  const auto set = [&environment](const std::string& assignment) {
    const std::string_view name = NameOf(assignment);
    for (std::string& held : environment) {
      if (NameOf(held) == name) {
        held = assignment;
        return;
      }
    }
    environment.push_back(assignment);
  };
  for (char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  if (account != nullptr) {
    set("HOME=" + account->home);
    if (!account->name.empty()) {
      set("USER=" + account->name);
      set("LOGNAME=" + account->name);
    }
  }
  for (const std::string& assignment : overrides) {
    set(assignment);
  }
  return environment;
}

}  // namespace qv::runner
