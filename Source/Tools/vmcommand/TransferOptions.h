// What put, get and a run's options take from the command line
// (TransferOptions.cpp adds them to the parser).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vmcommand {

struct TransferOptions {
  // run
  std::vector<std::string> env;  // NAME=VALUE
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  bool stdinInput = false;  // -i: standard input, read to its end first
  bool binary = false;
  // put, get
  bool recursive = false;
  std::optional<std::string> mode;  // octal
  std::string from;
  std::string to;
  bool quiet = false;  // no progress line

  bool RunHasOptions() const { return !env.empty() || cwd || user || stdinInput || binary; }
};

// The run subcommand's options.
void AddRunOptions(CLI::App& run, TransferOptions& options);

// The put and get subcommands; `put` and `get` are set to them.
void AddTransferCommands(CLI::App& app, TransferOptions& options, CLI::App*& put, CLI::App*& get);

}  // namespace vmcommand
