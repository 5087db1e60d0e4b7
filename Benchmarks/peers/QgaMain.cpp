// qv-bench-qga: the QEMU guest agent as a peer. A private qemu-ga serves a
// Unix socket in a scratch folder, standing in for the guest end of a
// virtio-serial port; this program is the host end and times, on the same
// work as ours:
//
//   ping    guest-ping, request to answer
//   exec    guest-exec of /bin/true with captured output, then
//           guest-exec-status polled at once and again until it has exited
//   stream  the same with qv-bench-generate BYTES: the agent captures the
//           output (capped at 16 MiB) and returns it base64-encoded at exit;
//           the rate counts the bytes decoded here
//   put     a file of BYTES random bytes (NULs included) written through
//           the agent's own file commands: guest-file-open, guest-file-write
//           of CHUNK bytes a call (base64), guest-file-close; the size is
//           checked after
//   get     the same file read back: guest-file-read of CHUNK bytes a call
//           until end of file, decoded and compared here
//
// The agent is started and stopped by this program; without qemu-ga the
// benchmark prints a skipped line and exits 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "peers/Base64.h"

#ifndef QV_BENCH_GENERATOR
#define QV_BENCH_GENERATOR ""
#endif

namespace {

using namespace qvbench;

constexpr const char* Usage =
    "qv-bench-qga ping|exec|stream|put|get [--iterations N] [--warmup N] [--bytes BYTES] [--chunk BYTES] "
    "[--agent PATH] [--generator PATH]";

constexpr const char* DefaultAgent = "/usr/sbin/qemu-ga";
// What the agent captures at most of one command's output.
constexpr std::uint64_t AgentOutputCap = 16ULL * 1024 * 1024;
constexpr double AgentStartSeconds = 10.0;
// A file's bytes a call: generous to the agent (a call costs it a round
// trip and a JSON parse), well within its 48 MiB read cap.
constexpr std::uint64_t DefaultFileChunk = 1024 * 1024;
constexpr std::uint64_t DefaultFileBytes = 64 * 1024 * 1024;
constexpr double BytesPerMiB = 1024.0 * 1024.0;

// One JSON request per line out, one JSON answer per line back.
class AgentSession {
 public:
  explicit AgentSession(Fd socket) : socket_(std::move(socket)) {}

  std::string Call(const std::string& request) {
    const std::string line = request + "\n";
    WriteAll(socket_.Get(), line.data(), line.size());
    return ReadLine();
  }

  // guest-sync: discards anything stale and proves the agent is listening.
  void Sync() {
    const std::string id = "73519";
    for (;;) {
      const std::string answer = Call("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":" + id + "}}");
      if (answer.find(id) != std::string::npos) {
        return;
      }
    }
  }

 private:
  std::string ReadLine() {
    for (;;) {
      const auto end = pending_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        if (line.find("\"error\"") != std::string::npos) {
          Die("the guest agent answered with an error: " + line.substr(0, 300));
        }
        return line;
      }
      scanned_ = pending_.size();
      char buffer[65536];
      const ssize_t n = read(socket_.Get(), buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        DieErrno("the guest agent closed its socket");
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Fd socket_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

// The agent's answers are flat enough that a field is found by its quoted
// name; base64 and numbers never hold a quote.
const char* FieldValue(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\"");
  if (at == std::string::npos) {
    return nullptr;
  }
  const char* p = json.c_str() + at + name.size() + 2;
  while (*p == ' ' || *p == ':') {
    ++p;
  }
  return p;
}

long long NumberField(const std::string& json, const std::string& name) {
  const char* value = FieldValue(json, name);
  if (value == nullptr) {
    Die("no \"" + name + "\" in the guest agent's answer: " + json.substr(0, 300));
  }
  return std::strtoll(value, nullptr, 10);
}

bool TrueField(const std::string& json, const std::string& name) {
  const char* value = FieldValue(json, name);
  return value != nullptr && std::string(value, 4) == "true";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

struct ExecResult {
  long long exitCode = -1;
  std::string output;
};

ExecResult ExecAndPoll(AgentSession& agent, const std::string& path, const std::vector<std::string>& args) {
  std::string request = "{\"execute\":\"guest-exec\",\"arguments\":{\"path\":" + JsonString(path) + ",\"arg\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    request += (i == 0 ? "" : ",") + JsonString(args[i]);
  }
  request += "],\"capture-output\":true}}";
  const long long pid = NumberField(agent.Call(request), "pid");
  const std::string poll =
      "{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":" + std::to_string(pid) + "}}";
  for (;;) {
    const std::string status = agent.Call(poll);
    if (!TrueField(status, "exited")) {
      continue;
    }
    ExecResult result;
    result.exitCode = NumberField(status, "exitcode");
    if (const char* data = FieldValue(status, "out-data"); data != nullptr && *data == '"') {
      const char* end = std::strchr(data + 1, '"');
      if (end == nullptr || !DecodeBase64(data + 1, static_cast<std::size_t>(end - data - 1), result.output)) {
        Die("the guest agent's out-data is not base64");
      }
    }
    return result;
  }
}

std::string FileBytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 42;
  for (char& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

long long OpenFile(AgentSession& agent, const std::string& path, const char* mode) {
  return NumberField(agent.Call("{\"execute\":\"guest-file-open\",\"arguments\":{\"path\":" + JsonString(path) +
                                ",\"mode\":\"" + mode + "\"}}"),
                     "return");
}

void CloseFile(AgentSession& agent, long long handle) {
  agent.Call("{\"execute\":\"guest-file-close\",\"arguments\":{\"handle\":" + std::to_string(handle) + "}}");
}

void PutFile(AgentSession& agent, const std::string& bytes, const std::string& path, std::uint64_t chunk) {
  const long long handle = OpenFile(agent, path, "w");
  const std::string prefix = "{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":" + std::to_string(handle) +
                             ",\"buf-b64\":\"";
  std::string request;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t count = std::min<std::size_t>(chunk, bytes.size() - at);
    request = prefix;
    EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data() + at), count, request);
    request += "\",\"count\":" + std::to_string(count) + "}}";
    if (static_cast<std::size_t>(NumberField(agent.Call(request), "count")) != count) {
      Die("the guest agent wrote less than it was given");
    }
  }
  CloseFile(agent, handle);
}

std::string GetFile(AgentSession& agent, const std::string& path, std::uint64_t chunk) {
  const long long handle = OpenFile(agent, path, "r");
  const std::string request = "{\"execute\":\"guest-file-read\",\"arguments\":{\"handle\":" +
                              std::to_string(handle) + ",\"count\":" + std::to_string(chunk) + "}}";
  std::string bytes;
  for (;;) {
    const std::string answer = agent.Call(request);
    if (const char* data = FieldValue(answer, "buf-b64"); data != nullptr && *data == '"') {
      const char* end = std::strchr(data + 1, '"');
      if (end == nullptr || !DecodeBase64(data + 1, static_cast<std::size_t>(end - data - 1), bytes)) {
        Die("the guest agent's buf-b64 is not base64");
      }
    }
    if (TrueField(answer, "eof")) {
      break;
    }
  }
  CloseFile(agent, handle);
  return bytes;
}

class PrivateAgent {
 public:
  explicit PrivateAgent(const std::string& agentPath) : dir_("qv-bench-qga") {
    const std::string socketPath = dir_.Path() + "/qga.sock";
    SpawnRequest request;
    request.argv = {agentPath, "-m", "unix-listen", "-p", socketPath, "-f", dir_.Path() + "/qga.pid",
                    "-t", dir_.Path()};
    agent_ = Child(request);
    session_ = std::make_unique<AgentSession>(ConnectUnixWithin(socketPath, AgentStartSeconds));
    session_->Sync();
  }
  ~PrivateAgent() {
    session_.reset();
    agent_.Stop();
  }
  AgentSession& Session() { return *session_; }
  // A folder the agent reads and writes files in.
  const std::string& Scratch() const { return dir_.Path(); }

 private:
  TempDir dir_;
  Child agent_;
  std::unique_ptr<AgentSession> session_;
};

template <typename Work>
std::vector<double> Time(std::uint64_t warmup, std::uint64_t iterations, Work work) {
  std::vector<double> samples;
  samples.reserve(iterations);
  for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
    const double start = Now();
    work();
    if (i >= warmup) {
      samples.push_back(Now() - start);
    }
  }
  return samples;
}

// One run's settings, from the command line, each with its subcommand's
// default.
struct Settings {
  std::string command;
  std::uint64_t iterations = 0;
  std::uint64_t warmup = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk = 0;
  std::string agentPath;
  std::string generator;
  std::string name;  // the row's name in the report
};

bool IsFileCommand(const std::string& command) { return command == "put" || command == "get"; }

Settings ReadSettings(int argc, char** argv) {
  Options options(argc, argv, Usage);
  Settings settings;
  settings.command = options.Command();
  const std::string& command = settings.command;
  const bool isStream = command == "stream";
  const bool isFile = IsFileCommand(command);
  settings.iterations = options.Number("iterations", command == "ping" ? 5000 : isStream || isFile ? 5 : 500);
  settings.warmup = options.Number("warmup", isStream || isFile ? 1 : 20);
  settings.bytes = options.Number("bytes", isFile ? DefaultFileBytes : AgentOutputCap);
  settings.chunk = options.Number("chunk", DefaultFileChunk);
  settings.agentPath = options.Text("agent", DefaultAgent);
  settings.generator = options.Text("generator", QV_BENCH_GENERATOR);
  options.Finish();
  settings.name = (command == "ping" ? "ping" : isStream ? "stream" : isFile ? command : "true") + std::string(".qga");
  return settings;
}

void MeasurePing(const Settings& settings, AgentSession& session) {
  PrintLatency(settings.name, Time(settings.warmup, settings.iterations,
                                   [&] { session.Call("{\"execute\":\"guest-ping\"}"); }));
}

void MeasureExec(const Settings& settings, AgentSession& session) {
  PrintLatency(settings.name, Time(settings.warmup, settings.iterations, [&] {
                 if (ExecAndPoll(session, "/bin/true", {}).exitCode != 0) {
                   Die("/bin/true under the guest agent did not exit with 0");
                 }
               }));
}

// A put is checked by the file's size, a get by its bytes; a get reads a
// file that one put made first.
void MeasureFile(const Settings& settings, PrivateAgent& agent) {
  AgentSession& session = agent.Session();
  const std::string file = FileBytes(settings.bytes);
  const std::string path = agent.Scratch() + "/file";
  const bool isPut = settings.command == "put";
  if (!isPut) {
    PutFile(session, file, path, settings.chunk);
  }
  const auto samples = Time(settings.warmup, settings.iterations, [&] {
    if (isPut) {
      PutFile(session, file, path, settings.chunk);
      struct stat info {};
      if (stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != settings.bytes) {
        Die("the guest agent's put left a file of another size");
      }
    } else if (GetFile(session, path, settings.chunk) != file) {
      Die("the guest agent's get brought back other bytes");
    }
  });
  PrintRate(settings.name, "MiB/s", static_cast<double>(settings.bytes), BytesPerMiB, samples);
}

// The rate counts what the agent delivered, which its capture cap may cut.
void MeasureStream(const Settings& settings, AgentSession& session) {
  std::uint64_t delivered = 0;
  const auto samples = Time(settings.warmup, settings.iterations, [&] {
    const ExecResult result = ExecAndPoll(session, settings.generator, {std::to_string(settings.bytes)});
    delivered = result.output.size();
    if (delivered == 0 || result.output.find('\0') != std::string::npos) {
      Die("the guest agent delivered no usable output");
    }
  });
  if (delivered < settings.bytes) {
    std::fprintf(stderr, "qga delivered %llu of %llu bytes (its capture cap)\n",
                 static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(settings.bytes));
  }
  PrintRate(settings.name, "GiB/s", static_cast<double>(delivered), BytesPerGiB, samples);
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Settings settings = ReadSettings(argc, argv);
  const std::string& command = settings.command;
  if (command != "ping" && command != "exec" && command != "stream" && !IsFileCommand(command)) {
    std::fprintf(stderr, "unknown subcommand '%s'\nusage: %s\n", command.c_str(), Usage);
    return 2;
  }
  if (settings.chunk == 0) {
    Die("--chunk must be at least one byte");
  }
  if (access(settings.agentPath.c_str(), X_OK) != 0) {
    PrintSkipped(settings.name, settings.agentPath + " is not installed (Debian package qemu-guest-agent)");
    return 0;
  }
  PrivateAgent agent(settings.agentPath);
  if (command == "ping") {
    MeasurePing(settings, agent.Session());
  } else if (command == "exec") {
    MeasureExec(settings, agent.Session());
  } else if (IsFileCommand(command)) {
    MeasureFile(settings, agent);
  } else {
    MeasureStream(settings, agent.Session());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
