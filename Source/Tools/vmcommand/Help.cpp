#include "Help.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace vmcommand {
namespace {

// Where descriptions start and where lines end. help2man takes a line as an
// option with its description only where two spaces part them, and a
// description's next lines as its own only at this same column.
constexpr std::size_t DescriptionColumn = 25;
constexpr std::size_t LineWidth = 80;
constexpr const char* OptionIndent = "  ";
constexpr const char* SubcommandOptionIndent = "    ";

// "-v,--verbose" as "-v, --verbose", with the option's value name.
std::string OptionLabel(const CLI::Option& option) {
  std::string names = option.get_name(false, true);
  for (std::size_t comma = names.find(','); comma != std::string::npos; comma = names.find(',', comma + 2)) {
    names.insert(comma + 1, " ");
  }
  const std::string& value = option.get_option_text();
  return value.empty() ? names : names + " " + value;
}

// `label` and `text` in two columns, `text` wrapped at word boundaries; a
// label too wide for its column puts the text on the next lines.
void Row(std::ostringstream& out, const std::string& label, const std::string& text) {
  out << label;
  std::size_t column = label.size();
  if (column + 2 > DescriptionColumn) {
    out << '\n';
    column = 0;
  }
  std::istringstream words(text);
  std::string word;
  bool lineStarted = false;
  while (words >> word) {
    if (lineStarted && column + 1 + word.size() > LineWidth) {
      out << '\n';
      column = 0;
      lineStarted = false;
    }
    if (!lineStarted) {
      out << std::string(DescriptionColumn - column, ' ');
      column = DescriptionColumn;
      lineStarted = true;
    } else {
      out << ' ';
      ++column;
    }
    out << word;
    column += word.size();
  }
  out << '\n';
}

// A subcommand's own -h, --help is left out: the program's says it.
void Options(std::ostringstream& out, const CLI::App& app, const char* indent) {
  for (const CLI::Option* option : app.get_options()) {
    const bool subcommandHelp = app.get_parent() != nullptr && option == app.get_help_ptr();
    if (!option->get_positional() && !subcommandHelp) {
      Row(out, indent + OptionLabel(*option), option->get_description());
    }
  }
}

void Subcommand(std::ostringstream& out, const SubcommandHelp& subcommand) {
  std::string label = OptionIndent + subcommand.app->get_name();
  if (!subcommand.arguments.empty()) {
    label += " " + subcommand.arguments;
  }
  Row(out, label, subcommand.app->get_description());
  Options(out, *subcommand.app, SubcommandOptionIndent);
}

}  // namespace

std::string ProgramHelp(const CLI::App& app, const std::vector<SubcommandHelp>& subcommands,
                        const std::string& about, const std::string& footer) {
  std::ostringstream out;
  out << "Usage: " << app.get_name() << " [OPTIONS] SUBCOMMAND [SUBCOMMAND OPTIONS] [ARGUMENTS]\n\n"
      << app.get_description() << "\n\n"
      << about << "\nOptions:\n";
  Options(out, app, OptionIndent);
  out << "\nSubcommands:\n";
  for (const SubcommandHelp& subcommand : subcommands) {
    Subcommand(out, subcommand);
  }
  out << '\n' << footer;
  return out.str();
}

std::string SubcommandHelpText(const CLI::App& program, const SubcommandHelp& subcommand) {
  std::ostringstream out;
  out << "Usage: " << program.get_name() << " [OPTIONS] " << subcommand.app->get_name() << " [SUBCOMMAND OPTIONS]"
      << (subcommand.arguments.empty() ? "" : " " + subcommand.arguments) << "\n\n";
  Subcommand(out, subcommand);
  out << "\nThe program's options and exit status: " << program.get_name() << " --help\n";
  return out.str();
}

}  // namespace vmcommand
