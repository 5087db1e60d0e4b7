// qv-bench-ssh: OpenSSH over loopback as a peer. A private sshd listens on
// 127.0.0.1 at a free port with a host key, a user key and a configuration
// made in a scratch folder; one master connection is established first, as a
// user who runs many commands would, and each command rides on it:
//
//   true    `ssh ... true`, start to exit
//   stream  `ssh ... qv-bench-generate BYTES`, its output read here
//
// sshd and the master connection are stopped when the program ends; without
// OpenSSH's server or client the benchmark prints a skipped line and exits 0.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"

#ifndef QV_BENCH_GENERATOR
#define QV_BENCH_GENERATOR ""
#endif

namespace {

using namespace qvbench;

constexpr const char* Usage =
    "qv-bench-ssh true|stream [--iterations N] [--warmup N] [--bytes BYTES] [--generator PATH]";

constexpr const char* Sshd = "/usr/sbin/sshd";
constexpr const char* Ssh = "/usr/bin/ssh";
constexpr const char* SshKeygen = "/usr/bin/ssh-keygen";
// sshd refuses to start without its privilege separation folder.
constexpr const char* PrivsepDir = "/run/sshd";
constexpr double StartSeconds = 10.0;
constexpr const char* LoopbackHost = "127.0.0.1";

void MakeKey(const std::string& path) {
  SpawnRequest request;
  request.argv = {SshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", path};
  const int status = RunToEnd(request);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("ssh-keygen could not make " + path);
  }
}

int FreeLoopbackPort() {
  Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    DieErrno("cannot find a free loopback port");
  }
  return ntohs(address.sin_port);
}

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) {
    Die("this user has no name to log in with");
  }
  return entry->pw_name;
}

// sshd on 127.0.0.1 and a master connection, both gone with the object.
class LoopbackSsh {
 public:
  LoopbackSsh() : dir_("qv-bench-ssh"), port_(FreeLoopbackPort()), user_(UserName()) {
    const std::string& d = dir_.Path();
    MakeKey(d + "/host_key");
    MakeKey(d + "/user_key");
    std::ifstream publicKey(d + "/user_key.pub");
    std::ofstream(d + "/authorized_keys") << publicKey.rdbuf();
    std::ofstream config(d + "/sshd_config");
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << d << "/host_key\n"
           << "PidFile " << d << "/sshd.pid\n"
           << "AuthorizedKeysFile " << d << "/authorized_keys\n"
           << "AllowUsers " << user_ << "\n"
           << "PermitRootLogin prohibit-password\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PrintMotd no\n"
           << "LogLevel ERROR\n";
    config.close();
    if (geteuid() == 0 && !FileExists(PrivsepDir)) {
      mkdir(PrivsepDir, 0755);
    }
    const bool isolated = CanIsolate(d + "/passwd");
    if (!isolated) {
      std::fprintf(stderr,
                   "qv-bench-ssh: cannot give sshd a private /etc/passwd; its figures include "
                   "%s's own shell start-up files\n", user_.c_str());
    }
    sshd_ = StartSshd(d, isolated);
    const double deadline = Now() + StartSeconds;
    while (!FileExists(d + "/sshd.pid")) {
      if (sshd_.Exited() || Now() > deadline) {
        ShowLog();
        Die("the private sshd did not start on 127.0.0.1:" + std::to_string(port_));
      }
      usleep(5000);
    }
    SpawnRequest master;
    master.argv = Command({"-o", "ControlMaster=yes", "-N", LoopbackHost});
    master_ = Child(master);
    while (!MasterReady()) {
      if (master_.Exited() || Now() > deadline) {
        ShowLog();
        Die("the ssh master connection did not come up");
      }
      usleep(10000);
    }
  }

  ~LoopbackSsh() {
    master_.Stop();
    sshd_.Stop();
  }

  // ssh with the private keys and the master's control socket, then the
  // given words: options, the host, and any remote command.
  std::vector<std::string> Command(const std::vector<std::string>& words) const {
    const std::string& d = dir_.Path();
    std::vector<std::string> argv = {Ssh,
                                     "-F", "/dev/null",
                                     "-n",
                                     "-p", std::to_string(port_),
                                     "-i", d + "/user_key",
                                     "-o", "IdentitiesOnly=yes",
                                     "-o", "BatchMode=yes",
                                     "-o", "UserKnownHostsFile=" + d + "/known_hosts",
                                     "-o", "StrictHostKeyChecking=accept-new",
                                     "-o", "LogLevel=ERROR",
                                     "-S", d + "/control",
                                     "-l", user_};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  // A remote command riding on the master connection.
  std::vector<std::string> Remote(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = Command({"-o", "ControlMaster=no", LoopbackHost});
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

 private:
  // The login shell's start-up files belong to the machine, not to ssh: a
  // ~/.bashrc that starts a language version manager costs more than ssh
  // itself. So, as root, sshd runs in a private mount namespace whose
  // /etc/passwd names the scratch folder as this user's home, and each
  // session's shell starts with no start-up files. Probed in a throwaway
  // child first, since a container may refuse the namespace.
  bool CanIsolate(const std::string& passwdCopy) const {
    if (geteuid() != 0 || !WritePasswdCopy(passwdCopy)) {
      return false;
    }
    const pid_t probe = fork();
    if (probe < 0) {
      return false;
    }
    if (probe == 0) {
      _exit(EnterPrivatePasswd(passwdCopy) ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool WritePasswdCopy(const std::string& path) const {
    std::ifstream in("/etc/passwd");
    std::ofstream out(path);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
      // name:password:uid:gid:gecos:home:shell
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
        fields.push_back(line.substr(start, colon - start));
      }
      fields.push_back(line.substr(start));
      if (fields.size() == 7 && fields[0] == user_) {
        fields[5] = dir_.Path();
        found = true;
        line.clear();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          line += (i == 0 ? "" : ":") + fields[i];
        }
      }
      out << line << "\n";
    }
    return found && static_cast<bool>(out);
  }

  static bool EnterPrivatePasswd(const std::string& passwdCopy) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(passwdCopy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
  }

  Child StartSshd(const std::string& d, bool isolated) const {
    const std::string config = d + "/sshd_config";
    const std::string passwdCopy = d + "/passwd";
    Fd log(open((d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log.Get() < 0 || devnull.Get() < 0) {
      DieErrno("cannot open sshd's log");
    }
    const pid_t pid = fork();
    if (pid < 0) {
      DieErrno("fork");
    }
    if (pid == 0) {
      dup2(devnull.Get(), STDIN_FILENO);
      dup2(log.Get(), STDERR_FILENO);
      if (isolated && !EnterPrivatePasswd(passwdCopy)) {
        _exit(126);
      }
      const char* argv[] = {Sshd, "-D", "-e", "-f", config.c_str(), nullptr};
      execv(Sshd, const_cast<char* const*>(argv));
      _exit(127);
    }
    return Child::Adopt(pid);
  }

  void ShowLog() const {
    std::ifstream log(dir_.Path() + "/sshd.log");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  }

  bool MasterReady() const {
    SpawnRequest check;
    check.argv = Command({"-O", "check", LoopbackHost});
    Fd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    check.stderrFd = devnull.Get();
    const int status = RunToEnd(check);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  int port_;
  std::string user_;
  Child sshd_;
  Child master_;
};

double RunTrue(const LoopbackSsh& ssh) {
  SpawnRequest request;
  request.argv = ssh.Remote({"true"});
  const double start = Now();
  const int status = RunToEnd(request);
  const double elapsed = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("ssh ... true did not exit with 0");
  }
  return elapsed;
}

double RunStream(const LoopbackSsh& ssh, const std::string& generator, std::uint64_t bytes) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    DieErrno("pipe");
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  SpawnRequest request;
  request.argv = ssh.Remote({generator, std::to_string(bytes)});
  request.stdoutFd = writeEnd.Get();
  const double start = Now();
  Child child(request);
  writeEnd.Reset();
  std::vector<char> buffer(1 << 16);
  std::uint64_t received = 0;
  for (;;) {
    const ssize_t n = read(readEnd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    received += static_cast<std::uint64_t>(n);
  }
  const int status = child.Wait();
  const double elapsed = Now() - start;
  if (received != bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("ssh delivered " + std::to_string(received) + " of " + std::to_string(bytes) + " bytes");
  }
  return elapsed;
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options(argc, argv, Usage);
  const std::string command = options.Command();
  const bool isStream = command == "stream";
  const auto iterations = options.Number("iterations", isStream ? 3 : 200);
  const auto warmup = options.Number("warmup", isStream ? 1 : 10);
  const auto bytes = options.Number("bytes", 1ULL << 30);
  const std::string generator = options.Text("generator", QV_BENCH_GENERATOR);
  options.Finish();
  if (command != "true" && !isStream) {
    std::fprintf(stderr, "unknown subcommand '%s'\nusage: %s\n", command.c_str(), Usage);
    return 2;
  }
  const std::string name = isStream ? "stream.ssh" : "true.ssh";
  for (const char* tool : {Sshd, Ssh, SshKeygen}) {
    if (access(tool, X_OK) != 0) {
      PrintSkipped(name, std::string(tool) + " is not installed (Debian packages openssh-server, openssh-client)");
      return 0;
    }
  }

  LoopbackSsh ssh;
  std::vector<double> samples;
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double elapsed = isStream ? RunStream(ssh, generator, bytes) : RunTrue(ssh);
    if (i >= warmup) {
      samples.push_back(elapsed);
    }
  }
  if (isStream) {
    PrintRate(name, "GiB/s", static_cast<double>(bytes), BytesPerGiB, samples);
  } else {
    PrintLatency(name, samples);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
