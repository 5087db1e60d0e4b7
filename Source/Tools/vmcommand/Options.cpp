#include "Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "Help.h"
#include "OwnUnit.h"
#include "QvVersion.h"

namespace vmcommand {
namespace {

constexpr const char* Program = "vmcommand";
constexpr const char* MoreHelp = "Run 'vmcommand --help' for the subcommands and their options.";

// The longest --wait or --timeout: over 31 years, and far inside what the
// clocks' arithmetic can hold.
constexpr double MostSeconds = 1e9;
constexpr int DecimalBase = 10;

// After the one-line description: what the options mean together.
constexpr const char* About =
    "Where a command runs: on the target named by --target, and nowhere else.\n"
    "Only without --target, when target 1 has no endpoint (no socket, or a stale\n"
    "one that accepts no connections), does run start a private qv-guest-runner\n"
    "on this host (found next to vmcommand) for the call, say so, and stop it\n"
    "afterwards; never when the hypervisor directory is not trusted (a symbolic\n"
    "link, owned by another user, or writable by group or others).\n"
    "\n"
    "Units: a kill ends every command of its unit on the guest. Without --unit,\n"
    "ping and run take a unit of their own for each invocation (-v names it), so\n"
    "that one session's --timeout, Ctrl-C or closed output never ends another\n"
    "session's commands. kill has no unit of its own to end: it needs --unit N,\n"
    "the unit of the run to end.\n"
    "\n"
    "A VM serves one handle per port; while every port is held, an attach is\n"
    "tried again until --wait has passed (5 s unless given).\n";

constexpr const char* Footer =
    "Exit status:\n"
    "  0    ping: the guest's command runner answered; kill: the kill was sent\n"
    "  N    run: the command's own exit code (128 + S when signal S ended it,\n"
    "       127 when the guest cannot find the program, 126 when it cannot run it)\n"
    "  2    the command line is wrong\n"
    "  3    put, get: the guest's file or directory: missing, denied, no space, a\n"
    "       directory (the guest's reason is named)\n"
    "  4    put, get: the local file: unreadable, unwritable, a directory\n"
    "  5    put, get: what arrived differs from what was sent (size or SHA-256),\n"
    "       or the guest's answer broke the rules; the destination is as it was\n"
    "  6    put, get, run -i: past a bound of the guest runner (16 transfers at\n"
    "       once, 64 MiB of standard input)\n"
    "  122  run: an option was refused (no such directory or user, not root to\n"
    "       switch users, a malformed --env); nothing ran\n"
    "  124  run: --timeout elapsed and the kill ended the command (a command\n"
    "       that finished on its own meanwhile keeps its exit code, as for\n"
    "       129, 130 and 143)\n"
    "  125  vmcommand failed: no endpoint for a named target, every port held\n"
    "       for --wait, or an attach, ping, send or run failed; a sentence with\n"
    "       the status number and its Win32 name says why\n"
    "  129  run: hung up (SIGHUP) and the kill ended the command\n"
    "  130  run: interrupted (Ctrl-C, SIGINT) and the kill ended the command\n"
    "  141  run: standard output was closed (its reader left) and the kill was sent\n"
    "  143  run: terminated (SIGTERM) and the kill ended the command\n"
    "\n"
    "Examples:\n"
    "  $ vmcommand -v run -- uname -a\n"
    "      runs uname -a on target 1, or on a private runner on this host when\n"
    "      target 1 has no endpoint; -v says which, and names the unit\n"
    "  $ vmcommand --target 2 run --timeout 30 -- make -C /src\n"
    "      runs make on target 2 only, and kills it after 30 seconds\n"
    "  $ vmcommand --target 2 ping --wait 60\n"
    "      waits up to a minute for target 2's runner to answer, as after a boot\n"
    "  $ vmcommand --target 2 kill --unit 4194305\n"
    "      ends the commands of the unit that run -v named\n"
    "  $ vmcommand --target 2 put --mode 755 build/tool /usr/local/bin/tool\n"
    "      copies a file into the guest; it appears there only complete\n"
    "  $ tar c dir | vmcommand --target 2 put - /tmp/dir.tar\n"
    "      copies standard input into the guest\n"
    "  $ vmcommand --target 2 get /var/log/syslog - | less\n"
    "      copies a file out of the guest to standard output\n"
    "  $ vmcommand --target 2 run --cwd /src --env CC=clang --user builder -- make\n"
    "      runs make in /src as builder with CC set, applied by the guest runner\n"
    "  $ vmcommand --target 2 run --binary -- tar c /etc > etc.tar\n"
    "      keeps the command's output byte for byte, its errors on standard error\n"
    "  $ echo hello | vmcommand --target 2 run -i -- tr a-z A-Z\n"
    "      feeds the command standard input, read to its end before it starts\n";

// A validator's sentence, after the option's name.
CLI::Validator Seconds(bool zeroAllowed) {
  const std::string range = zeroAllowed ? "0 or more" : "more than 0";
  return CLI::Validator(
      [zeroAllowed, range](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = !text.empty() && *end == '\0' && errno == 0 && std::isfinite(value);
        if (number && (zeroAllowed ? value >= 0 : value > 0) && value <= MostSeconds) {
          return "";
        }
        return "takes a number of seconds, " + range + " and at most 1000000000, such as 0.5 or 30, not '" + text +
               "'";
      },
      "", "seconds");
}

CLI::Validator WholeNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, DecimalBase);
        if (!text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 &&
            value <= UINT32_MAX) {
          return "";
        }
        return "takes a whole number from 0 to 4294967295, not '" + text + "'";
      },
      "", "number");
}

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

// The first word that is neither an option of the program nor an option's
// value: where the subcommand belongs. Empty when there is none.
std::string SubcommandWord(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      return arg;
    }
    const CLI::Option* option = arg.find('=') == std::string::npos ? app.get_option_no_throw(arg) : nullptr;
    if (option != nullptr && option->get_type_size() != 0) {
      ++i;  // its value
    }
  }
  return "";
}

std::string SubcommandList(const std::vector<SubcommandHelp>& subcommands) {
  std::string list;
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == subcommands.size() ? " and " : ", ") + subcommands[i].app->get_name();
  }
  return list;
}

// CLI11's message as a sentence of ours: "--timeout takes ...", not
// "--timeout: takes ...", and a missing value said as such.
std::string UsageSentence(const CLI::Error& error) {
  std::string text = error.what();
  const std::size_t colon = text.find(": ");
  const bool aboutOption = text.rfind('-', 0) == 0 && colon != std::string::npos;
  if (aboutOption && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    return text.substr(0, colon) + " needs a value";
  }
  if (aboutOption && dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    return text.replace(colon, 2, " ");
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void Usage(const std::string& sentence) {
  std::fprintf(stderr, "%s: %s.\n%s\n", Program, sentence.c_str(), MoreHelp);
}

// What CLI11 cannot say: run needs a program, kill a unit.
bool Complete(bool isRun, const std::vector<std::string>& command, bool isKill, bool hasUnit) {
  if (isRun && command.empty()) {
    Usage("run needs a PROGRAM to run in the guest");
    return false;
  }
  if (isKill && !hasUnit) {
    Usage("kill needs --unit N, the unit of the run to end (run -v names it)");
    return false;
  }
  return true;
}

// Each attach waits for a free port, so each subcommand takes --wait.
void AddWait(CLI::App& subcommand, Options& options, const char* description) {
  subcommand.add_option("--wait", options.waitSeconds, description)->option_text("SECONDS")->check(Seconds(true));
}

// What the parse fills in beyond Options, and the subcommands it tells
// apart afterwards.
struct CommandLine {
  CLI::App app{"Runs commands in a guest through the QV-VMCommand-Native library.", Program};
  std::vector<SubcommandHelp> subcommands;
  CLI::Option* target = nullptr;
  std::optional<std::uint32_t> unit;
  bool local = false;
  bool noLocal = false;
  CLI::App* ping = nullptr;
  CLI::App* kill = nullptr;
  CLI::App* run = nullptr;
  CLI::App* put = nullptr;
  CLI::App* get = nullptr;
};

// Help, version and usage messages in our words, and the options that come
// before the subcommand.
void DeclareProgram(CommandLine& line, Options& options) {
  CLI::App& app = line.app;
  app.formatter_fn([&line](const CLI::App* shown, const std::string&, CLI::AppFormatMode) {
    for (const SubcommandHelp& subcommand : line.subcommands) {
      if (subcommand.app == shown) {
        return SubcommandHelpText(*shown->get_parent(), subcommand);
      }
    }
    return ProgramHelp(*shown, line.subcommands, About, Footer);
  });
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string(Program) + ": " + UsageSentence(error) + ".\n" + MoreHelp + "\n";
  });
  app.set_help_flag("-h,--help", "print this help and exit (after a subcommand: that subcommand's)");
  app.set_version_flag("--version", std::string(Program) + " " QV_PROJECT_VERSION, "print the name and version");
  app.require_subcommand(1);
  app.fallthrough();
  line.target = app.add_option("--target", options.target,
                               "the guest to attach to (attach target number; default 1); a command runs there or "
                               "not at all")
                    ->option_text("N")
                    ->check(WholeNumber());
  app.add_option("--unit", line.unit, "the unit the messages name; a kill ends every command of its unit")
      ->option_text("N")
      ->check(WholeNumber());
  CLI::Option* localFlag = app.add_flag(
      "--local", line.local, "serve the call by a private qv-guest-runner on this host, whatever the target");
  app.add_flag("--no-local", line.noLocal,
               "never start a private runner, not even for the default target (a named --target never does)")
      ->excludes(localFlag);
  app.add_flag("-v,--verbose", options.verbose, "say on standard error what happens");
}

void DeclareSubcommands(CommandLine& line, Options& options) {
  constexpr const char* WaitForPort = "wait up to SECONDS for a free port while every port is held (default 5)";
  line.ping = line.app.add_subcommand("ping", "check that the guest's command runner answers");
  AddWait(*line.ping, options,
          "retry until the runner answers or SECONDS have passed; without it only a guest whose every port is "
          "held is waited for (5 s)");
  line.kill = line.app.add_subcommand("kill", "send the kill for --unit N, ending that unit's running commands");
  AddWait(*line.kill, options, WaitForPort);
  line.run = line.app.add_subcommand("run", "run PROGRAM in the guest, printing its output as it arrives");
  AddWait(*line.run, options, WaitForPort);
  line.run->add_option("--timeout", options.timeoutSeconds, "send the kill after SECONDS")
      ->option_text("SECONDS")
      ->check(Seconds(false));
  AddRunOptions(*line.run, options.transfer);
  AddTransferCommands(line.app, options.transfer, line.put, line.get);
  AddWait(*line.put, options, WaitForPort);
  AddWait(*line.get, options, WaitForPort);
  // Everything from the program on belongs to the command, its options too.
  line.run->prefix_command();
  line.run->fallthrough(false);
  line.subcommands = {{line.ping, ""},
                      {line.kill, ""},
                      {line.run, "[--] PROGRAM [ARG...]"},
                      {line.put, "LOCAL REMOTE"},
                      {line.get, "REMOTE LOCAL"}};
}

// CLI11's parse of what comes before the mark. Returns -1 when it went
// through, else the exit code (after help, or a usage error printed).
int Parse(CommandLine& line, int parsedCount, char** argv) {
  try {
    line.app.parse(parsedCount, argv);
    return -1;
  } catch (const CLI::ParseError& error) {
    // Where CLI11 finds no subcommand, or a word it does not expect.
    const bool noSubcommand = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr ||
                              dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
    if (noSubcommand) {
      const std::string word = SubcommandWord(line.app, parsedCount, argv);
      const bool known = std::any_of(line.subcommands.begin(), line.subcommands.end(),
                                     [&word](const SubcommandHelp& s) { return s.app->get_name() == word; });
      if (!known) {
        Usage((word.empty() ? std::string("a subcommand is needed") : "unknown subcommand '" + word + "'") +
              "; the subcommands are " + SubcommandList(line.subcommands));
        return ExitUsage;
      }
    }
    const int code = line.app.exit(error);
    return code == 0 ? ExitSuccess : ExitUsage;
  }
}

// run's command: what CLI11 left of it, then what followed the mark. False
// (and said) when a mark came with another subcommand.
bool TakeCommand(const CommandLine& line, bool marked, const std::vector<std::string>& afterMark,
                 std::vector<std::string>& command) {
  command = line.run->remaining();
  if (!marked) {
    return true;
  }
  if (!line.run->parsed()) {
    Usage("only run takes a command after --");
    return false;
  }
  if (!command.empty()) {
    command.push_back("--");
  }
  command.insert(command.end(), afterMark.begin(), afterMark.end());
  return true;
}

// What the parse means: the unit, whether a private runner serves, the action.
void Settle(const CommandLine& line, Options& options) {
  options.ownUnit = !line.unit;
  options.unit = line.unit ? *line.unit : OwnUnit();
  const bool targetNamed = line.target->count() > 0;
  options.local = line.local                      ? LocalPolicy::Always
                  : line.noLocal || targetNamed   ? LocalPolicy::Never
                                                  : LocalPolicy::WhenAbsent;
  options.action = line.ping->parsed()   ? Action::Ping
                   : line.kill->parsed() ? Action::Kill
                   : line.put->parsed()  ? Action::Put
                   : line.get->parsed()  ? Action::Get
                                         : Action::Run;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& options) {
  CommandLine line;
  DeclareProgram(line, options);
  DeclareSubcommands(line, options);
  std::vector<std::string> afterMark;
  const int parsedCount = SplitAtMark(argc, argv, afterMark);
  if (const int code = Parse(line, parsedCount, argv); code >= 0) {
    return code;
  }
  if (!TakeCommand(line, parsedCount < argc, afterMark, options.command) ||
      !Complete(line.run->parsed(), options.command, line.kill->parsed(), line.unit.has_value())) {
    return ExitUsage;
  }
  Settle(line, options);
  return -1;
}

}  // namespace vmcommand
