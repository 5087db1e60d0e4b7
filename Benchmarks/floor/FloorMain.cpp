// qv-bench-floor: what this machine allows before any of our code runs. Each
// figure is the least a host and a guest runner on this machine must pay for
// the same work, measured with the plainest system calls:
//
//   roundtrip  a 28-byte request and a 28-byte answer over a Unix stream
//              socket between two processes, blocking write and read
//   relay      the same with the answer received by a second thread and
//              handed over (for reference: the price of one thread hop)
//   spawn      posix_spawn of /bin/true and waitpid, in one process
//   spawn-setup  the same with a command runner's setup around it (process
//              group, signals at default, output pipe; for reference)
//   stream     BYTES through a Unix stream socket between two processes,
//              written in RECORD-byte records, read RECORD bytes at a time
//   pipe       the same through a pipe (for reference)
//   command-pipe  BYTES through a pipe shaped as a command's output pipe is
//              in the runner, written as qv-bench-generate writes, read a
//              pipe-full at a time: what any runner that hands its command
//              a pipe must read through (for reference)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "generate/GeneratorChunk.h"
#include "Launch/OutputPipe.h"
#include "protocol/WireFormat.h"

namespace {

using namespace qvbench;

constexpr const char* Usage =
    "qv-bench-floor roundtrip|relay|spawn|spawn-setup|stream|pipe|command-pipe [--iterations N] [--warmup N] "
    "[--bytes BYTES] [--record BYTES]";

// The size of a ping and of its pong.
using qv::FixedMessageBytes;
constexpr std::size_t DefaultRecordBytes = 8192;

void EchoUntilClosed(int fd) {
  char message[FixedMessageBytes];
  while (ReadFull(fd, message, sizeof(message))) {
    WriteAll(fd, message, sizeof(message));
  }
}

// A second process echoing every 28-byte message on the other end of a
// socket pair; returns this end.
Fd StartEchoPeer(pid_t* echo) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    DieErrno("socketpair");
  }
  *echo = fork();
  if (*echo < 0) {
    DieErrno("fork");
  }
  if (*echo == 0) {
    close(pair[0]);
    EchoUntilClosed(pair[1]);
    _exit(0);
  }
  close(pair[1]);
  return Fd(pair[0]);
}

void RoundTrip(std::uint64_t iterations, std::uint64_t warmup) {
  pid_t echo = -1;
  Fd host = StartEchoPeer(&echo);
  char message[FixedMessageBytes] = {1};
  std::vector<double> samples;
  samples.reserve(iterations);
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double start = Now();
    WriteAll(host.Get(), message, sizeof(message));
    if (!ReadFull(host.Get(), message, sizeof(message))) {
      Die("the echo process closed the socket");
    }
    if (i >= warmup) {
      samples.push_back(Now() - start);
    }
  }
  host.Reset();
  waitpid(echo, nullptr, 0);
  PrintLatency("ping.floor", samples);
}

// The round trip again, but the answer is received by a second thread and
// handed to the waiting one through a mutex and a condition variable, as a
// device whose reads are completed by a reader thread does. The difference
// to ping.floor is the price of that one thread hop.
void RoundTripRelayed(std::uint64_t iterations, std::uint64_t warmup) {
  pid_t echo = -1;
  Fd host = StartEchoPeer(&echo);
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t answers = 0;
  std::thread reader([&] {
    char answer[FixedMessageBytes];
    while (ReadFull(host.Get(), answer, sizeof(answer))) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++answers;
      }
      arrived.notify_all();
    }
  });
  char message[FixedMessageBytes] = {1};
  std::vector<double> samples;
  samples.reserve(iterations);
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double start = Now();
    WriteAll(host.Get(), message, sizeof(message));
    {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait(lock, [&] { return answers > i; });
    }
    if (i >= warmup) {
      samples.push_back(Now() - start);
    }
  }
  shutdown(host.Get(), SHUT_RDWR);
  reader.join();
  host.Reset();
  waitpid(echo, nullptr, 0);
  PrintLatency("ping.relay", samples);
}

void Spawn(std::uint64_t iterations, std::uint64_t warmup) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  std::vector<double> samples;
  samples.reserve(iterations);
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double start = Now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      Die("posix_spawn of /bin/true failed");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (i >= warmup) {
      samples.push_back(Now() - start);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("/bin/true did not exit with 0");
    }
  }
  PrintLatency("true.floor", samples);
}

// The same spawn with what a command runner must set up around it: its own
// process group, no signal blocked, every signal at its default, standard
// input from /dev/null, output and errors into a pipe read to its end. The
// difference to true.floor is the price of that setup (for reference).
void SpawnWithSetup(std::uint64_t iterations, std::uint64_t warmup) {
  std::vector<double> samples;
  samples.reserve(iterations);
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double seconds = TimeTrueWithRunnerSetup();
    if (i >= warmup) {
      samples.push_back(seconds);
    }
  }
  PrintLatency("true.setup", samples);
}

void WriteRecords(int fd, std::uint64_t bytes, std::size_t record) {
  const std::vector<char> buffer(record, 'a');
  while (bytes > 0) {
    const std::size_t n = bytes < record ? static_cast<std::size_t>(bytes) : record;
    WriteAll(fd, buffer.data(), n);
    bytes -= n;
  }
}

// How one transfer's bytes travel.
struct StreamShape {
  bool pipe = false;
  std::size_t writeRecord = 0;
  std::size_t readBytes = 0;
  int pipeBytes = 0;  // 0: the system's default
  const char* name = "";
};

// One transfer: a fresh writer process, timed from its start to the last byte read.
double TransferOnce(const StreamShape& shape, std::uint64_t bytes) {
  int ends[2];
  const int rc = shape.pipe ? pipe2(ends, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (rc != 0) {
    DieErrno(shape.pipe ? "pipe" : "socketpair");
  }
  const int readEnd = ends[0];
  const int writeEnd = ends[1];
  if (shape.pipeBytes > 0 && fcntl(readEnd, F_SETPIPE_SZ, shape.pipeBytes) < 0) {
    DieErrno("F_SETPIPE_SZ");
  }
  std::vector<char> buffer(shape.readBytes);
  const double start = Now();
  const pid_t writer = fork();
  if (writer < 0) {
    DieErrno("fork");
  }
  if (writer == 0) {
    close(readEnd);
    WriteRecords(writeEnd, bytes, shape.writeRecord);
    _exit(0);
  }
  close(writeEnd);
  std::uint64_t received = 0;
  for (;;) {
    const ssize_t n = read(readEnd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      DieErrno("read");
    }
    if (n == 0) {
      break;
    }
    received += static_cast<std::uint64_t>(n);
  }
  const double elapsed = Now() - start;
  close(readEnd);
  waitpid(writer, nullptr, 0);
  if (received != bytes) {
    Die("the floor transfer lost bytes");
  }
  return elapsed;
}

void Stream(const StreamShape& shape, std::uint64_t iterations, std::uint64_t warmup, std::uint64_t bytes) {
  std::vector<double> samples;
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double elapsed = TransferOnce(shape, bytes);
    if (i >= warmup) {
      samples.push_back(elapsed);
    }
  }
  PrintRate(shape.name, "GiB/s", static_cast<double>(bytes), BytesPerGiB, samples);
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options(argc, argv, Usage);
  const std::string& command = options.Command();
  if (command == "roundtrip" || command == "relay") {
    const auto iterations = options.Number("iterations", 20000);
    const auto warmup = options.Number("warmup", 1000);
    options.Finish();
    if (command == "relay") {
      RoundTripRelayed(iterations, warmup);
    } else {
      RoundTrip(iterations, warmup);
    }
  } else if (command == "spawn" || command == "spawn-setup") {
    const auto iterations = options.Number("iterations", 2000);
    const auto warmup = options.Number("warmup", 50);
    options.Finish();
    if (command == "spawn") {
      Spawn(iterations, warmup);
    } else {
      SpawnWithSetup(iterations, warmup);
    }
  } else if (command == "stream" || command == "pipe" || command == "command-pipe") {
    const auto iterations = options.Number("iterations", 5);
    const auto warmup = options.Number("warmup", 1);
    const auto bytes = options.Number("bytes", 1ULL << 30);
    StreamShape shape;
    if (command == "command-pipe") {
      shape.pipe = true;
      shape.writeRecord = GeneratorChunkBytes;
      shape.pipeBytes = qv::runner::OutputPipeBytes;
      shape.readBytes = static_cast<std::size_t>(qv::runner::OutputPipeBytes);
      shape.name = "stream.command-pipe";
    } else {
      const auto record = options.Number("record", DefaultRecordBytes);
      if (record == 0 || record > (1U << 24)) {
        Die("--record wants 1 to 16777216 bytes");
      }
      shape.pipe = command == "pipe";
      shape.writeRecord = static_cast<std::size_t>(record);
      shape.readBytes = shape.writeRecord;
      shape.name = shape.pipe ? "stream.pipe" : "stream.floor";
    }
    options.Finish();
    Stream(shape, iterations, warmup, bytes);
  } else {
    std::fprintf(stderr, "unknown subcommand '%s'\nusage: %s\n", command.c_str(), Usage);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
