#include "Options.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "OwnUnit.h"
#include "QvVersion.h"

namespace vmcommand {
namespace {

constexpr const char* ExitCodeHelp =
    "Exit codes:\n"
    "  0    ping: the guest's command runner answered; kill: the kill was sent\n"
    "  N    run: the command's own exit code (128 + S when signal S ended it,\n"
    "       127 when the guest cannot find the program, 126 when it cannot run it)\n"
    "  2    the command line is wrong\n"
    "  124  run: --timeout elapsed and the kill was sent\n"
    "  125  vmcommand failed: attach, ping, send or run failed; a sentence with\n"
    "       the status number and its Win32 name says why\n"
    "  130  run: interrupted (Ctrl-C) and the kill was sent\n"
    "  141  run: standard output was closed (its reader left) and the kill was sent\n"
    "\n"
    "Units: a kill ends every command of its unit on the guest. Without --unit,\n"
    "ping and run take a unit of their own for each invocation (-v names it), so\n"
    "that one session's --timeout, Ctrl-C or closed output never ends another\n"
    "session's commands. kill has no unit of its own to end: it needs --unit N,\n"
    "the unit of the run to end.\n"
    "\n"
    "Without an endpoint for the target (no socket, or a stale one that accepts\n"
    "no connections), run starts a private qv-guest-runner (found next to\n"
    "vmcommand) for the call and stops it afterwards. It does not when the\n"
    "hypervisor directory is not trusted (a symbolic link, owned by another\n"
    "user, or writable by group or others): it says which directory and why.\n";

// CLI11 hands a "--" back to the parent of a subcommand that has no
// positionals left, so the command after the first "--" is split off here:
// what follows it goes to afterMark, and the count of what CLI11 parses is
// returned. If the program started before it, that "--" is one of its
// arguments.
int SplitAtMark(int argc, char** argv, std::vector<std::string>& afterMark) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      afterMark.assign(argv + i + 1, argv + argc);
      return i;
    }
  }
  return argc;
}

// What CLI11 cannot say: run needs a program, kill a unit.
bool Complete(bool isRun, const std::vector<std::string>& command, bool isKill, bool hasUnit) {
  if (isRun && command.empty()) {
    std::fprintf(stderr, "vmcommand: run needs a PROGRAM.\nRun with --help for more information.\n");
    return false;
  }
  if (isKill && !hasUnit) {
    std::fprintf(stderr,
                 "vmcommand: kill needs --unit N, the unit of the run to end (run -v names it).\n"
                 "Run with --help for more information.\n");
    return false;
  }
  return true;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& options) {
  CLI::App app{"Runs commands in a guest through the QV-VMCommand-Native library.", "vmcommand"};
  app.footer(ExitCodeHelp);
  app.set_version_flag("--version", "vmcommand " QV_PROJECT_VERSION, "print the name and version");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--target", options.target, "the guest to attach to (attach target number)")
      ->default_val(1);
  std::optional<std::uint32_t> unit;
  app.add_option("--unit", unit, "the unit the messages name; a kill ends every command of its unit")
      ->type_name("N");
  bool local = false;
  bool noLocal = false;
  auto* localFlag = app.add_flag("--local", local, "serve the call by a private local qv-guest-runner");
  app.add_flag("--no-local", noLocal, "never start a private runner; fail when the target has no endpoint")
      ->excludes(localFlag);
  app.add_flag("-v,--verbose", options.verbose, "say on standard error what happens");

  CLI::App* ping = app.add_subcommand("ping", "check that the guest's command runner answers");
  ping->add_option("--wait", options.waitSeconds, "retry until it answers or SECONDS have passed")
      ->check(CLI::NonNegativeNumber);
  CLI::App* kill = app.add_subcommand("kill", "kill --unit N: send the kill for unit N, ending its running commands");
  CLI::App* run = app.add_subcommand(
      "run", "run [--timeout SECONDS] [--] PROGRAM [ARG...]: run PROGRAM in the guest, printing its output");
  run->add_option("--timeout", options.timeoutSeconds, "send the kill after SECONDS")
      ->check(CLI::PositiveNumber);
  // Everything from the program on belongs to the command, its options too.
  run->prefix_command();
  run->fallthrough(false);

  std::vector<std::string> afterMark;
  const int parsedCount = SplitAtMark(argc, argv, afterMark);
  try {
    app.parse(parsedCount, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? ExitSuccess : ExitUsage;
  }
  options.command = run->remaining();
  if (parsedCount < argc) {
    if (!run->parsed()) {
      std::fprintf(stderr, "vmcommand: only run takes a command after --.\nRun with --help for more information.\n");
      return ExitUsage;
    }
    if (!options.command.empty()) {
      options.command.push_back("--");
    }
    options.command.insert(options.command.end(), afterMark.begin(), afterMark.end());
  }
  if (!Complete(run->parsed(), options.command, kill->parsed(), unit.has_value())) {
    return ExitUsage;
  }
  options.ownUnit = !unit;
  options.unit = unit ? *unit : OwnUnit();
  options.local = local ? LocalPolicy::Always : noLocal ? LocalPolicy::Never : LocalPolicy::WhenAbsent;
  options.action = ping->parsed() ? Action::Ping : kill->parsed() ? Action::Kill : Action::Run;
  return -1;
}

}  // namespace vmcommand
