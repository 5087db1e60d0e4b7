// vmcommand as a child process: its standard output through a pipe that the
// test can read while it runs, its standard error into a file, and a private
// hypervisor directory so no endpoint of the machine's own is touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "Waiting.h"

struct CliResult {
  int exitCode = -1;  // -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// Variables set in vmcommand's environment besides QV_HYPERVISOR_DIR.
using CliEnvironment = std::vector<std::pair<std::string, std::string>>;

class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const std::string& hypervisorDir,
             const CliEnvironment& environment = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads standard output until it holds `text`; false if it never does.
  bool ReadUntil(const std::string& text);
  void Signal(int number);
  // Closes the test's end of standard output, as a reader that leaves.
  void CloseOutput();
  // Waits for the exit, collecting the rest of the output.
  CliResult Wait();
  const std::string& OutputSoFar() const { return out_; }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadSome(int timeoutMs);

  TempDir errDir_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string out_;
};

// Runs vmcommand to its end.
CliResult RunCli(const std::vector<std::string>& args, const std::string& hypervisorDir,
                 const CliEnvironment& environment = {});
