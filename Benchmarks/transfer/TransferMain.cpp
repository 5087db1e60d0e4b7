// qv-bench-transfer: files both ways and runs with options, through the
// host's transfer library (qv/VMTransfer.h) and a real qv-guest-runner,
// each beside its baseline in the same run.
//
//   files    per round: run -- cat of a text file of BYTES (the baseline),
//            get (into a file, and into /dev/null) and put of a file of
//            BYTES random bytes (NULs included)
//   memory   peak resident memory of a host process getting and putting
//            SMALL and LARGE bytes (each in a fresh child), and the
//            runner's peak after each
//   options  run of /bin/true plain (the baseline) and with --env and
//            --cwd, in alternating blocks
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "exports/VMCommand.h"
#include "ours/GuestEndpoint.h"
#include "qv/VMTransfer.h"

#ifndef QV_BENCH_RUNNER
#define QV_BENCH_RUNNER ""
#endif

namespace {

using namespace qvbench;

constexpr const char* Usage =
    "qv-bench-transfer files|memory|options [--iterations N] [--warmup N] [--bytes BYTES] [--small BYTES] "
    "[--large BYTES] [--block N] [--runner PATH]";

constexpr std::uint32_t BenchTarget = 8;
constexpr std::uint32_t BenchUnit = 1;
constexpr double BytesPerMiB = 1024.0 * 1024.0;

void MakeFile(const std::string& path, std::uint64_t bytes, bool text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    DieErrno("cannot create " + path);
  }
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t left = bytes;
  while (left > 0) {
    for (auto& word : block) {
      word = random();
    }
    auto* p = reinterpret_cast<unsigned char*>(block.data());
    const std::size_t count = left < block.size() * 8 ? static_cast<std::size_t>(left) : block.size() * 8;
    if (text) {
      // Printable lines, as base64 makes them.
      for (std::size_t i = 0; i < count; ++i) {
        p[i] = (i % 77 == 76) ? '\n' : static_cast<unsigned char>('A' + p[i] % 26);
      }
    }
    WriteAll(fd, p, count);
    left -= count;
  }
  ::close(fd);
}

std::uint64_t catBytes = 0;
void QV_CALL CountText(const char* text) { catBytes += std::strlen(text); }

double CatOnce(void* channel, const std::string& path, std::uint64_t bytes) {
  catBytes = 0;
  const char* argv[] = {"cat", path.c_str()};
  std::uint32_t exitCode = 1;
  const double start = Now();
  const std::uint32_t status = CommandRun(channel, BenchUnit, 2, argv, CountText, 0, &exitCode);
  const double took = Now() - start;
  if (status != 0 || exitCode != 0 || catBytes != bytes) {
    Die("run -- cat returned status " + std::to_string(status) + ", exit " + std::to_string(exitCode) + ", " +
        std::to_string(catBytes) + " bytes");
  }
  return took;
}

double GetOnce(void* channel, const std::string& remote, const std::string& local) {
  QvFailure failure{};
  const double start = Now();
  if (QvGet(channel, BenchUnit, remote.c_str(), local.c_str(), nullptr, nullptr, &failure) != QV_OK) {
    Die(std::string("get: ") + failure.message);
  }
  return Now() - start;
}

double PutOnce(void* channel, const std::string& local, const std::string& remote) {
  QvFailure failure{};
  const double start = Now();
  if (QvPut(channel, BenchUnit, local.c_str(), remote.c_str(), -1, nullptr, nullptr, &failure) != QV_OK) {
    Die(std::string("put: ") + failure.message);
  }
  return Now() - start;
}

int Files(Options& options, const std::string& runner) {
  const std::uint64_t iterations = options.Number("iterations", 3);
  const std::uint64_t warmup = options.Number("warmup", 1);
  const std::uint64_t bytes = options.Number("bytes", std::uint64_t{1} << 30);
  options.Finish();
  TempDir scratch("qv-bench-transfer");
  const std::string text = scratch.Path() + "/text";
  const std::string random = scratch.Path() + "/random";
  MakeFile(text, bytes, true);
  MakeFile(random, bytes, false);
  GuestEndpoint guest(runner, BenchTarget);
  Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  std::vector<double> cat;
  std::vector<double> get;
  std::vector<double> getNull;
  std::vector<double> put;
  for (std::uint64_t round = 0; round < warmup + iterations; ++round) {
    const double catTime = CatOnce(channel.Get(), text, bytes);
    const double getTime = GetOnce(channel.Get(), random, scratch.Path() + "/got");
    const double getNullTime = GetOnce(channel.Get(), random, "/dev/null");
    const double putTime = PutOnce(channel.Get(), random, scratch.Path() + "/put");
    ::unlink((scratch.Path() + "/got").c_str());
    ::unlink((scratch.Path() + "/put").c_str());
    if (round >= warmup) {
      cat.push_back(catTime);
      get.push_back(getTime);
      getNull.push_back(getNullTime);
      put.push_back(putTime);
    }
  }
  PrintRate("transfer.cat", "MiB/s", static_cast<double>(bytes), BytesPerMiB, cat);
  PrintRate("transfer.get", "MiB/s", static_cast<double>(bytes), BytesPerMiB, get);
  PrintRate("transfer.get.null", "MiB/s", static_cast<double>(bytes), BytesPerMiB, getNull);
  PrintRate("transfer.put", "MiB/s", static_cast<double>(bytes), BytesPerMiB, put);
  return 0;
}

double RunnerPeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6));
    }
  }
  return 0;
}

// The host's peak for one get and one put of `bytes`, in a fresh child.
double HostPeakKiB(const std::string& dir, std::uint64_t bytes) {
  const std::string source = dir + "/source";
  MakeFile(source, bytes, false);
  const pid_t child = ::fork();
  if (child < 0) {
    DieErrno("fork");
  }
  if (child == 0) {
    Channel channel = AttachOrDie(BenchTarget, BenchUnit);
    QvFailure failure{};
    const bool ok = QvGet(channel.Get(), BenchUnit, source.c_str(), (dir + "/got").c_str(), nullptr, nullptr,
                          &failure) == QV_OK &&
                    QvPut(channel.Get(), BenchUnit, source.c_str(), (dir + "/put").c_str(), -1, nullptr, nullptr,
                          &failure) == QV_OK;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the memory child's transfers failed");
  }
  return static_cast<double>(usage.ru_maxrss);
}

int Memory(Options& options, const std::string& runner) {
  const std::uint64_t small = options.Number("small", std::uint64_t{1} << 20);
  const std::uint64_t large = options.Number("large", std::uint64_t{1} << 30);
  options.Finish();
  TempDir scratch("qv-bench-transfer");
  GuestEndpoint guest(runner, BenchTarget);
  const double hostSmall = HostPeakKiB(scratch.Path(), small);
  const double runnerSmall = RunnerPeakKiB(guest.RunnerPid());
  const double hostLarge = HostPeakKiB(scratch.Path(), large);
  const double runnerLarge = RunnerPeakKiB(guest.RunnerPid());
  PrintValue("transfer.memory.host.small", "KiB", {hostSmall}, small);
  PrintValue("transfer.memory.host.large", "KiB", {hostLarge}, large);
  PrintValue("transfer.memory.runner.small", "KiB", {runnerSmall}, small);
  PrintValue("transfer.memory.runner.large", "KiB", {runnerLarge}, large);
  return 0;
}

double TrueOnce(void* channel, const QvRunOptions* runOptions) {
  const char* argv[] = {"/bin/true"};
  std::uint32_t exitCode = 1;
  QvFailure failure{};
  const double start = Now();
  if (QvRun(channel, BenchUnit, 1, argv, runOptions, nullptr, nullptr, &exitCode, &failure) != QV_OK ||
      exitCode != 0) {
    Die(std::string("run of /bin/true: ") + failure.message);
  }
  return Now() - start;
}

int RunOptions(Options& options, const std::string& runner) {
  const std::uint64_t iterations = options.Number("iterations", 400);
  const std::uint64_t warmup = options.Number("warmup", 20);
  const std::uint64_t block = options.Number("block", 20);
  options.Finish();
  GuestEndpoint guest(runner, BenchTarget);
  Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  const char* env[] = {"QV_BENCH=1"};
  QvRunOptions withOptions{};
  withOptions.env = env;
  withOptions.envCount = 1;
  withOptions.cwd = "/";
  std::vector<double> plain;
  std::vector<double> optioned;
  for (std::uint64_t i = 0; i < warmup; ++i) {
    TrueOnce(channel.Get(), nullptr);
    TrueOnce(channel.Get(), &withOptions);
  }
  // Blocks taking turns, so that both see the same machine.
  while (plain.size() < iterations) {
    for (std::uint64_t i = 0; i < block && plain.size() < iterations; ++i) {
      plain.push_back(TrueOnce(channel.Get(), nullptr));
    }
    for (std::uint64_t i = 0; i < block && optioned.size() < iterations; ++i) {
      optioned.push_back(TrueOnce(channel.Get(), &withOptions));
    }
  }
  PrintLatency("transfer.true.plain", plain);
  PrintLatency("transfer.true.options", optioned);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunGuarded([&] {
    Options options(argc, argv, Usage);
    const std::string runner = options.Text("runner", QV_BENCH_RUNNER);
    if (options.Command() == "files") {
      return Files(options, runner);
    }
    if (options.Command() == "memory") {
      return Memory(options, runner);
    }
    if (options.Command() == "options") {
      return RunOptions(options, runner);
    }
    std::fprintf(stderr, "%s\n", Usage);
    return 2;
  });
}
