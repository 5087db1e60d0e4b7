/*
 * Starts, watches and reaps child processes, and supplies the descriptors, scratch folders, socket
 * connections and CPU readings used around them. Failures go through Die, whose exception unwinds
 * to RunGuarded while destructors clean up. A Child holds a pid only until it is reaped; Wait and
 * Exited then set it to -1, so a later Stop does not signal a number the system may have given to
 * another process.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Clock.h"

namespace qvbench {

namespace {
// Taken before main; a forked child inherits the value, not the identity.
const pid_t MainPid = getpid();
}  // namespace

void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  if (getpid() != MainPid) {
    // _exit also leaves stdio buffers copied at the fork unwritten, so output the parent still has
    // pending does not appear twice.
    _exit(1);
  }
  throw BenchFailure(what);
}

int RunGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const BenchFailure&) {
    return 1;
  }
}

void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Child::Child(const SpawnRequest& request) {
  // The request's entries replace inherited ones of the same name, since a
  // getenv() in the child would find the inherited one first.
  std::vector<std::string> env = request.extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : request.extraEnv) {
      replaced = replaced || extra.rfind(name, 0) == 0;
    }
    if (!replaced) {
      env.push_back(entry);
    }
  }
  // Pointers are taken only once env is complete: a later push_back could move the strings and
  // leave these dangling.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // posix_spawn wants mutable char pointers, so the words are copied into strings that live until
  // the call returns.
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (request.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdoutFd, STDOUT_FILENO);
  }
  if (request.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stderrFd, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which is where DieErrno
    // looks.
    errno = rc;
    DieErrno("cannot start " + request.argv[0]);
  }
  pid_ = pid;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

int Child::Wait(struct rusage* usage) {
  int status = 0;
  // With no child held this returns 0, which reads like a clean exit, and leaves usage untouched.
  // That includes a child that Exited() already reaped, since its status was dropped there.
  if (pid_ <= 0) {
    return 0;
  }
  // A signal handler can interrupt the wait before the child ends, so EINTR starts it again.
  while (wait4(pid_, &status, 0, usage) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

bool Child::Exited() {
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs, so only a matching pid means it
  // was reaped.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Asks with SIGTERM and looks every 2 ms for up to 2 seconds. SIGKILL cannot be caught or ignored,
// so the blocking Wait after it is left only with reaping.
void Child::Stop() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  const double deadline = Now() + 2.0;
  while (Now() < deadline) {
    if (Exited()) {
      return;
    }
    usleep(2000);
  }
  kill(pid_, SIGKILL);
  Wait();
}

int RunToEnd(const SpawnRequest& request) {
  Child child(request);
  return child.Wait();
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    DieErrno("cannot make a scratch folder " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form reports failures without throwing; an exception leaving a destructor would
  // terminate the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteAll(int fd, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DieErrno("write");
    }
    // write may take less than it was given: with 10 bytes left and 4 taken, p moves on by 4 and 6
    // remain for the next round.
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

bool ReadFull(int fd, void* bytes, std::size_t count) {
  auto* p = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t n = read(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DieErrno("read");
    }
    // The stream ended early; bytes read before that stay in the caller's buffer, but their number
    // is not reported.
    if (n == 0) {
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, the longest path accepted
  // is 107 bytes.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close may overwrite errno, and callers need the reason connect failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

Fd ConnectUnixWithin(const std::string& path, double seconds) {
  const double deadline = Now() + seconds;
  for (;;) {
    const int fd = ConnectUnix(path);
    if (fd >= 0) {
      return Fd(fd);
    }
    // The deadline is checked after an attempt, so at least one is made even when seconds is 0.
    // Every failure is retried, including a socket file that does not exist yet.
    if (Now() > deadline) {
      DieErrno("nothing accepted on " + path + " within " + std::to_string(seconds) + " s");
    }
    usleep(5000);
  }
}

double SelfCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);  // a process ending meanwhile leaves it empty rather than throwing
  // The command name may hold spaces; the fields after it start past its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Skipping two characters passes the ')' and the blank after it, so the first word read is field
  // 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 17: state ... utime(14) stime(15) cutime(16) cstime(17).
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number >= 14) {
      ticks += std::strtod(field.c_str(), nullptr);
    }
  }
  // At 100 ticks per second, a utime of 150 and a stime of 50 with no reaped children give 2.0
  // seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string SelfPath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) {
    DieErrno("cannot read /proc/self/exe");
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

double TimeTrueWithRunnerSetup() {
  static char program[] = "/bin/true";
  static char* argv[] = {program, nullptr};
  const double start = Now();
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  int output[2];
  // O_CLOEXEC keeps the original pipe ends out of the program; the copies dup2 makes for output
  // and errors stay open there.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    DieErrno("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (rc != 0) {
    ::close(output[0]);
    Die("posix_spawn of /bin/true failed");
  }
  // End of stream comes only when no write end is left open, which is why the parent closed its
  // own before this loop.
  char sink[256];
  while (::read(output[0], sink, sizeof sink) > 0) {
  }
  ::close(output[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("/bin/true did not exit with 0");
  }
  return Now() - start;
}

}  // namespace qvbench
