// qv-guest-runner: the guest's command runner.
#include <cstdio>

#include "QvVersion.h"
#include "Serving/RunnerOptions.h"
#include "Serving/RunnerProcess.h"

namespace {

constexpr int UsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::runner;
  BecomeHelperIfAsked(argc, argv);
  RunnerOptions options;
  if (ParseRunnerOptions(argc, argv, options) < 0) {
    return UsageStatus;
  }
  if (options.help) {
    std::fputs(RunnerUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("qv-guest-runner " QV_PROJECT_VERSION);
    return 0;
  }
  return ServeRunner(options);
}
