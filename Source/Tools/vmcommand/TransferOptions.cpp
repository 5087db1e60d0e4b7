#include "TransferOptions.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace vmcommand {

void AddRunOptions(CLI::App& run, TransferOptions& options) {
  run.add_option("--env", options.env, "set NAME=VALUE in the command's environment (repeatable)")
      ->option_text("NAME=VALUE")
      ->allow_extra_args(false)
      ->check([](const std::string& text) {
        const std::size_t equals = text.find('=');
        return equals == 0 || equals == std::string::npos ? std::string("expected NAME=VALUE") : std::string();
      });
  run.add_option("--cwd", options.cwd, "start the command in DIR (in the guest)")->option_text("DIR");
  run.add_option("--user", options.user, "run the command as NAME or UID (the guest runner must be root)")
      ->option_text("NAME|UID");
  run.add_flag("-i,--stdin", options.stdinInput,
               "feed the command this standard input: read to its end and handed over before the command "
               "starts (at most 64 MiB)");
  run.add_flag("--binary", options.binary,
               "carry the command's standard output and error byte for byte, each to its own descriptor");
}

void AddTransferCommands(CLI::App& app, TransferOptions& options, CLI::App*& put, CLI::App*& get) {
  put = app.add_subcommand("put", "copy LOCAL (- for standard input) to REMOTE in the guest, which appears "
                                  "there only complete");
  put->add_option("--mode", options.mode, "the remote file's permission bits, in octal (default: LOCAL's; 644 from "
                                          "standard input)")
      ->option_text("MODE")
      ->check([](const std::string& text) {
        const bool octal = !text.empty() && text.size() <= 4 && text.find_first_not_of("01234567") == std::string::npos;
        return octal ? std::string() : std::string("expected an octal mode such as 644");
      });
  put->add_flag("-r,--recursive", options.recursive,
                "copy the directory tree LOCAL: files with their modes, directories, symbolic links as links; "
                "anything else is skipped with a line saying so");
  put->add_option("LOCAL", options.from, "the local file, or - for standard input")->required();
  put->add_option("REMOTE", options.to, "the path in the guest")->required();
  put->add_flag("-q,--quiet", options.quiet, "no progress line on a terminal");
  get = app.add_subcommand("get", "copy REMOTE in the guest to LOCAL (- for standard output), which appears "
                                  "only complete");
  get->add_flag("-r,--recursive", options.recursive,
                "copy the guest's directory tree REMOTE into LOCAL (made if missing), as put -r does");
  get->add_option("REMOTE", options.from, "the path in the guest")->required();
  get->add_option("LOCAL", options.to, "the local file, or - for standard output")->required();
  get->add_flag("-q,--quiet", options.quiet, "no progress line on a terminal");
}

}  // namespace vmcommand
