// The progress line of put and get: drawn on standard error when it is a
// terminal (a pseudo-terminal here) and the transfer lasts past a second,
// never with --quiet or when standard error is a file. Each transfer is
// held up for longer than that second by the test itself (put: its
// standard input pauses; get: its standard output is not read), so no
// case rests on how fast the machine is.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalFiles.h"
#include "TempDir.h"
#include "Waiting.h"

namespace {

constexpr std::chrono::milliseconds HoldUp{1500};  // past the line's one-second delay
constexpr std::size_t PieceBytes = std::size_t{1} << 20;
constexpr std::size_t GetBytes = std::size_t{16} << 20;  // several of get's progress steps
constexpr const char* LineStart = "\r\033[K";

struct ProgressCase {
  const char* name;
  bool put;
  bool terminal;  // standard error a terminal, else a file
  bool quiet;
  bool drawn;
};

// vmcommand with standard input and output on pipes and standard error on
// a pseudo-terminal or in a file; everything it wrote there is collected.
class Transfer {
 public:
  Transfer(const std::vector<std::string>& args, const std::string& hypervisorDir, bool terminal) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    int err = -1;
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return;
      }
      err = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      err = ::open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (err < 0) {
      ADD_FAILURE() << "standard error: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> all{QV_VMCOMMAND};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QV_HYPERVISOR_DIR", hypervisorDir.c_str(), 1);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    input_ = in[1];
    output_ = out[0];
  }

  ~Transfer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, master_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void Feed(const std::string& bytes) {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void EndInput() {
    ::close(input_);
    input_ = -1;
  }
  // Standard output to its end.
  std::string ReadOutput() {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(output_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // Its exit code (-1 for none in time), and what it wrote on standard error.
  int Wait(std::string& err) {
    int status = 0;
    const bool exited = WaitUntil([&] {
      DrainTerminal();  // a full terminal would hold it up
      return ::waitpid(pid_, &status, WNOHANG) == pid_;
    });
    if (!exited) {
      return -1;
    }
    pid_ = -1;
    DrainTerminal();
    if (master_ < 0) {
      terminal_ = ReadFile(ErrPath());
    }
    err = terminal_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string ErrPath() const { return errDir_.Path() + "/stderr"; }
  void DrainTerminal() {
    if (master_ < 0) {
      return;
    }
    pollfd ready{master_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) {
        return;  // EIO: no writer is left
      }
      terminal_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  TempDir errDir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int master_ = -1;
  std::string terminal_;
};

// Where each case's put writes and get reads: a file of GetBytes.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream file(Remote());
    file << std::string(GetBytes, 'g');
  }

  std::string Remote() const { return scratch_.Path() + "/remote"; }
  std::string PutDestination() const { return scratch_.Path() + "/put"; }

  std::vector<std::string> Arguments(const ProgressCase& c) const {
    std::vector<std::string> args{c.put ? "put" : "get"};
    if (c.quiet) {
      args.emplace_back("--quiet");
    }
    if (c.put) {
      args.insert(args.end(), {"-", PutDestination()});
    } else {
      args.insert(args.end(), {Remote(), "-"});
    }
    return args;
  }

  // The line's start: its transfer and the guest's path.
  std::string LineHead(const ProgressCase& c) const {
    return std::string(LineStart) + (c.put ? "put " + PutDestination() + "  " : "get " + Remote() + "  ");
  }

  TempDir hypervisor_;  // no endpoint: vmcommand starts a private runner
  TempDir scratch_;
};

// Holds the transfer up past the line's delay: a put's input pauses between
// two pieces; a get's output is left unread meanwhile and its pipe fills.
// Returns what came on standard output.
std::string HoldUpAndRead(Transfer& transfer, bool put) {
  if (put) {
    transfer.Feed(std::string(PieceBytes, 'p'));
    std::this_thread::sleep_for(HoldUp);
    transfer.Feed(std::string(PieceBytes, 'p'));
    transfer.EndInput();
  } else {
    std::this_thread::sleep_for(HoldUp);
  }
  return transfer.ReadOutput();
}

// The line names its transfer and shows bytes and rate (a get's total and
// time left besides), and it is wiped before the exit.
void ExpectDrawn(const std::string& err, const std::string& head, bool put) {
  const std::size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(err);
  const std::string drawn = err.substr(at, err.find('\r', at + 1) - at);
  EXPECT_NE(drawn.find(" MiB  "), std::string::npos) << ::testing::PrintToString(drawn);
  EXPECT_NE(drawn.find("/s"), std::string::npos) << ::testing::PrintToString(drawn);
  if (!put) {
    EXPECT_NE(drawn.find(" of 16.0 MiB  "), std::string::npos) << ::testing::PrintToString(drawn);
    EXPECT_NE(drawn.find(" left"), std::string::npos) << ::testing::PrintToString(drawn);
  }
  EXPECT_EQ(err.substr(err.size() - std::strlen(LineStart)), LineStart) << ::testing::PrintToString(err);
}

void ExpectNoLine(const std::string& err) {
  EXPECT_EQ(err.find(LineStart), std::string::npos) << ::testing::PrintToString(err);
  EXPECT_EQ(err.find("/s"), std::string::npos) << ::testing::PrintToString(err);
}

TEST_F(Progress, ALineOnATerminalOnlyAndNeverWhenQuiet) {
  const ProgressCase cases[] = {
      {"put, standard error a terminal", true, true, false, true},
      {"put --quiet, standard error a terminal", true, true, true, false},
      {"put, standard error a file", true, false, false, false},
      {"get, standard error a terminal", false, true, false, true},
      {"get --quiet, standard error a terminal", false, true, true, false},
      {"get, standard error a file", false, false, false, false},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer(Arguments(c), hypervisor_.Path(), c.terminal);
    const std::string output = HoldUpAndRead(transfer, c.put);
    std::string err;
    ASSERT_EQ(transfer.Wait(err), 0) << err;
    EXPECT_EQ(output.size(), c.put ? 0 : GetBytes);
    if (c.drawn) {
      ExpectDrawn(err, LineHead(c), c.put);
    } else {
      ExpectNoLine(err);
    }
  }
}

}  // namespace
