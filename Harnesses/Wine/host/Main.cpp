// QvWineHost.exe GROUP...: runs the named groups of cases against the DLL
// beside this program.
//   tables   the DLL file's export and import tables, and the binding
//   missing  with no driver installed
//   driver   with the stand-in driver running
// Exit code 0 only when every case of the groups passed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CaseRunner.h"
#include "LibraryBinding.h"

const std::vector<TestCase>& ModuleTableCases();
const std::vector<TestCase>& DeviceCases();
const std::vector<TestCase>& IoFailureCases();
const std::vector<TestCase>& CommandRunCases();  // ends with the check that the driver was left clean

namespace {

// Longest a single case may take before the watchdog ends the program.
constexpr unsigned CaseLimitMs = 30000;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> groups(argv + 1, argv + argc);
  if (groups.empty()) {
    std::printf("usage: QvWineHost tables|missing|driver...\n");
    return 2;
  }
  // A crash in the DLL should fail the run, not open a debugger dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

  VMCommandLibrary library;
  std::string error;
  const bool bound = BindLibrary(&library, &error);
  if (!bound) {
    // The file's tables still tell why (an import a bare system lacks, a
    // name missing); nothing else can run.
    std::printf("FAIL binding %s: %s\n", LibraryName, error.c_str());
    groups = {"tables"};
  }
  SetLibrary(library);

  const int failed = RunCases({&ModuleTableCases(), &DeviceCases(), &IoFailureCases(), &CommandRunCases()}, groups, CaseLimitMs);
  if (failed < 0) {
    std::printf("FAIL: no case in the groups given\n");
    return 2;
  }
  return failed == 0 && bound ? 0 : 1;
}
