// vmcommand: runs commands in a guest through the QV-VMCommand-Native
// library's four exports, as a Windows host program would.
#include "Commands.h"
#include "ExitCodes.h"
#include "Options.h"
#include "TransferCommands.h"
#include "qv/VMTransfer.h"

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
      // A program name that is reserved is refused there, as options are applied there.
      return options.transfer.RunHasOptions() || QvIsReservedProgram(options.command.front().c_str()) != 0
                 ? vmcommand::RunWithOptionsCommand(options)
                 : vmcommand::RunCommand(options);
    case vmcommand::Action::Put:
      return vmcommand::PutCommand(options);
    case vmcommand::Action::Get:
      return vmcommand::GetCommand(options);
  }
  return vmcommand::ExitFailed;
}
