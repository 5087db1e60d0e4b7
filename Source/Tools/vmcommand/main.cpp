// vmcommand: runs commands in a guest through the QV-VMCommand-Native
// library's four exports, as a Windows host program would.
#include "Commands.h"
#include "ExitCodes.h"
#include "Options.h"

int main(int argc, char** argv) {
  vmcommand::Options options;
  const int parsed = vmcommand::ParseOptions(argc, argv, options);
  if (parsed >= 0) {
    return parsed;
  }
  switch (options.action) {
    case vmcommand::Action::Ping:
      return vmcommand::PingCommand(options);
    case vmcommand::Action::Kill:
      return vmcommand::KillCommand(options);
    case vmcommand::Action::Run:
      return vmcommand::RunCommand(options);
  }
  return vmcommand::ExitFailed;
}
