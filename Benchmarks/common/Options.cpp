/*
 * Splits the command line into a subcommand and a map from option names to their unparsed text.
 * Number and Text note each name they are asked for, and Finish compares those notes with the map,
 * so it belongs after the last lookup. Malformed input prints the usage and exits with status 2.
 */
#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qvbench {

Options::Options(int argc, char** argv, const char* usage) : usage_(usage) {
  if (argc < 2) {
    Fail("a subcommand is required");
  }
  command_ = argv[1];
  // Name and value are taken as a pair, so a value may itself start with dashes; a repeated option
  // keeps its last value.
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || name.size() < 3) {
      Fail("expected an option, got '" + name + "'");
    }
    if (i + 1 >= argc) {
      Fail("option " + name + " needs a value");
    }
    values_[name.substr(2)] = argv[i + 1];
  }
}

std::uint64_t Options::Number(const std::string& name, std::uint64_t fallback) {
  read_.insert(name);
  const auto found = values_.find(name);
  if (found == values_.end()) {
    return fallback;
  }
  const std::string& text = found->second;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so the sign
  // is refused here.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE) {
    Fail("--" + name + " wants an unsigned number, got '" + text + "'");
  }
  return value;
}

std::string Options::Text(const std::string& name, const std::string& fallback) {
  read_.insert(name);
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

void Options::Finish() const {
  for (const auto& entry : values_) {
    if (read_.count(entry.first) == 0) {
      Fail("unknown option --" + entry.first + " for '" + command_ + "'");
    }
  }
}

void Options::Fail(const std::string& why) const {
  std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage_);
  std::exit(2);
}

}  // namespace qvbench
