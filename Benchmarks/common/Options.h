// Command-line options of the benchmark programs: one subcommand word, then
// `--name value` pairs. Each program names the options it reads; anything
// left unread is an error, so a misspelt option never silently falls back to
// a default.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qvbench {

class Options {
 public:
  // Exits with a usage line on malformed input.
  Options(int argc, char** argv, const char* usage);

  const std::string& Command() const { return command_; }
  std::uint64_t Number(const std::string& name, std::uint64_t fallback);
  std::string Text(const std::string& name, const std::string& fallback);

  // Call once every option has been read: exits on options nobody asked for.
  void Finish() const;

 private:
  [[noreturn]] void Fail(const std::string& why) const;

  const char* usage_;
  std::string command_;
  std::map<std::string, std::string> values_;
  std::set<std::string> read_;
};

}  // namespace qvbench
