#include "Operations/OperationHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ByteEscape.h"
#include "Launch/ExitCodes.h"
#include "Operations/FileSender.h"
#include "Operations/OperationRecords.h"
#include "TransferWire.h"
#include "Operations/TreeOperations.h"

namespace qv::runner {
namespace {

// One read of a file or a program's stream; escaped it takes at most twice.
constexpr std::size_t ChunkBytes = std::size_t{256} * 1024;


// Escapes and writes `count` bytes: 0, or -errno.
int WriteEscaped(const std::uint8_t* bytes, std::size_t count, std::uint8_t* room) {
  std::size_t consumed = 0;
  const std::size_t written = transfer::EscapeSome(bytes, count, room, 2 * count, consumed);
  return WriteAll(STDOUT_FILENO, room, written);
}

// The child's side of SplitOutput: its streams on the pipes, then the exec.
[[noreturn]] void ExecSplit(char** program, int out, int err, int report) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::execvp(program[0], program);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void SplitOutput(char** program) {
  int out[2];
  int err[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ExitRefusing(transfer::FailLimit, errno);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ExitRefusing(transfer::FailLimit, errno);
  }
  if (pid == 0) {
    ExecSplit(program, out[1], err[1], report[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  static std::uint8_t chunk[ChunkBytes];
  static std::uint8_t escaped[2 * ChunkBytes + 2];
  int error = 0;
  ssize_t told;
  do {
    told = ::read(report[0], &error, sizeof error);
  } while (told < 0 && errno == EINTR);
  int current = 1;  // the stream the host reads data as, until marked otherwise
  // A write that fails (the reader went) stops nothing: the program runs to
  // its end, and its exit status is what the run reports.
  const auto emit = [&current](int stream, const std::uint8_t* bytes, std::size_t count) {
    if (stream != current) {
      const std::uint8_t mark[2] = {transfer::EscapeByte, stream == 1 ? transfer::CodeStdout : transfer::CodeStderr};
      static_cast<void>(WriteAll(STDOUT_FILENO, mark, sizeof mark));
      current = stream;
    }
    static_cast<void>(WriteEscaped(bytes, count, escaped));
  };
  if (told == static_cast<ssize_t>(sizeof error)) {
    const std::string line = CannotRunLine({program[0]}, error);
    emit(2, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    ::waitpid(pid, nullptr, 0);
    std::exit(static_cast<int>(CannotRunExitCode(error)));
  }
  pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(watched[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        ::close(watched[i].fd);
        watched[i].fd = -1;
        --open;
        continue;
      }
      emit(i + 1, chunk, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::exit(static_cast<int>(ExitCodeOf(status)));
}

}  // namespace

int WriteAll(int fd, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return 0;
}

int WriteText(const std::string& text) { return WriteAll(STDOUT_FILENO, text.data(), text.size()); }

void ExitRefusing(std::string_view what, int error, std::string_view text) {
  static_cast<void>(WriteText(ErrorRecord(what, error, text)));
  ::_exit(static_cast<int>(transfer::OperationFailedExit));
}

void ServeOperationHelperIfAsked(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], SendFileArgument) == 0) {
    SendFile(argv[2]);
  }
  if (argc >= 3 && std::strcmp(argv[1], ListTreeArgument) == 0) {
    ListTree(argv[2]);
  }
  if (argc >= 3 && std::strcmp(argv[1], SplitOutputArgument) == 0) {
    SplitOutput(argv + 2);
  }
}

std::vector<std::string> SendFileCommand(const std::string& path) { return {OwnBinaryPath, SendFileArgument, path}; }

std::vector<std::string> SplitOutputCommand(const std::vector<std::string>& program) {
  std::vector<std::string> command{OwnBinaryPath, SplitOutputArgument};
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

}  // namespace qv::runner
