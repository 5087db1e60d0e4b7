// vmcommand's --help: every option of the program and of each subcommand,
// laid out in two columns that help2man turns into the manual page's
// option lists, so the page cannot leave one out.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vmcommand {

struct SubcommandHelp {
  const CLI::App* app;
  std::string arguments;  // what follows the subcommand's options, e.g. "[--] PROGRAM [ARG...]"
};

// The whole help for the program `app`: `about` (plain paragraphs) after
// its description, `footer` after the lists.
std::string ProgramHelp(const CLI::App& app, const std::vector<SubcommandHelp>& subcommands,
                        const std::string& about, const std::string& footer);
// The help of one subcommand, for "vmcommand SUBCOMMAND --help".
std::string SubcommandHelpText(const CLI::App& program, const SubcommandHelp& subcommand);

}  // namespace vmcommand
