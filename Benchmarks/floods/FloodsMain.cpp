// qv-bench-floods: what hosts that misbehave cost a listening qv-guest-runner,
// as resident memory of the runner measured before, during and after, each
// figure beside the idle runner's in the same run.
//
//   memory.runner.idle            the runner serving LINKS attached hosts
//   memory.runner.pingflood       while those hosts send pings and read nothing
//   memory.runner.pingflood.after once they have closed
//   memory.runner.unattached      while IDLE connections sent one byte each
//   fds.runner.unattached         the runner's descriptors meanwhile
//   memory.runner.unattached.after once those have closed
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "LinkFrame.h"
#include "protocol/ChannelMessage.h"
#include "transport/AttachRequest.h"

#ifndef QV_BENCH_RUNNER
// The build can define this path, and --runner replaces it at run time.
#define QV_BENCH_RUNNER ""
#endif

namespace {

using namespace qvbench;

constexpr const char* Usage = "qv-bench-floods runner [--links N] [--idle N] [--runner PATH]";
constexpr std::uint32_t FloodTarget = 1;
constexpr std::uint32_t FloodUnit = 1;
constexpr std::size_t PingFrameBytes = qv::link::FrameLengthBytes + qv::FixedMessageBytes;
constexpr int PingsPerSend = 512;
// How long a flooded link must take nothing before it counts as stopped.
constexpr int StillMilliseconds = 300;
// Time for the runner to notice closed connections before "after".
constexpr std::chrono::milliseconds SettleTime{500};

// The length written in front counts the payload alone, not its own bytes.
void AppendFrame(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::uint32_t size) {
  std::uint8_t length[qv::link::FrameLengthBytes];
  qv::link::EncodeFrameLength(length, size);
  out.insert(out.end(), length, length + sizeof length);
  out.insert(out.end(), payload, payload + size);
}

std::vector<std::uint8_t> AttachFrame() {
  const qv::AttachRequest request = qv::ComposeAttachRequest(FloodTarget, FloodUnit);
  std::vector<std::uint8_t> frame;
  AppendFrame(frame, request.bytes, sizeof request.bytes);
  return frame;
}

// Packs 512 ping frames into one buffer, so a single send can offer the runner many messages.
std::vector<std::uint8_t> PingBurst() {
  const qv::FixedMessage ping = qv::ComposeFixedMessage(qv::KindPing, FloodUnit);
  std::vector<std::uint8_t> burst;
  burst.reserve(PingFrameBytes * PingsPerSend);
  for (int i = 0; i < PingsPerSend; ++i) {
    AppendFrame(burst, ping.bytes, sizeof ping.bytes);
  }
  return burst;
}

double ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stod skips the leading blanks and stops at the unit, so "VmRSS:    4012 kB" gives 4012.
      // The kernel's kB here is 1024 bytes, matching the KiB printed.
      return std::stod(line.substr(6));
    }
  }
  Die("cannot read the runner's VmRSS");
}

double Descriptors(pid_t pid) {
  double count = 0;
  // The iterator leaves out "." and "..", so each entry is one open descriptor.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Each link finishes its handshake in blocking mode before the next one starts, and turns
// non-blocking only afterwards, ready for Flood.
std::vector<Fd> AttachLinks(const std::string& socket, std::uint64_t links) {
  std::vector<Fd> hosts;
  const std::vector<std::uint8_t> attach = AttachFrame();
  for (std::uint64_t i = 0; i < links; ++i) {
    Fd host = ConnectUnixWithin(socket, 10.0);
    WriteAll(host.Get(), attach.data(), attach.size());
    std::uint8_t answer[qv::link::AttachAnswerFrameBytes];
    // The word after the frame length is the runner's verdict, and anything but 0 counts as a
    // refusal. It is looked at only when the whole answer has arrived.
    if (!ReadFull(host.Get(), answer, sizeof answer) || qv::LoadWord(answer, qv::link::FrameLengthBytes) != 0) {
      Die("the runner did not admit a host");
    }
    ::fcntl(host.Get(), F_SETFL, O_NONBLOCK);
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Sends bursts round after round and reads none of the replies, until a full round in which no
// link takes a byte. By then the buffers between both sides have stopped draining, and the caller
// can measure the runner while the links are still open.
void Flood(const std::vector<Fd>& hosts) {
  const std::vector<std::uint8_t> burst = PingBurst();
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      pollfd ready{hosts[i].Get(), POLLOUT, 0};
      // Only the first link waits, for up to 300 ms; the rest are polled without waiting. A round
      // with every link stuck therefore costs about 300 ms rather than that much for each link.
      if (::poll(&ready, 1, i == 0 ? StillMilliseconds : 0) == 1 &&
          ::send(hosts[i].Get(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        progress = true;
      }
    }
  }
}

int Main(int argc, char** argv) {
  Options options(argc, argv, Usage);
  if (options.Command() != "runner") {
    std::fprintf(stderr, "usage: %s\n", Usage);
    return 2;
  }
  const std::uint64_t links = options.Number("links", 32);
  const std::uint64_t idle = options.Number("idle", 10000);
  const std::string runnerPath = options.Text("runner", QV_BENCH_RUNNER);
  // A bad option exits the process without unwinding, so this check comes before the folder and
  // the child exist.
  options.Finish();

  // Declared before the runner, so it is destroyed after it: the child is stopped before the
  // folder holding its socket is removed.
  TempDir dir("qv-bench-floods");
  const std::string socket = dir.Path() + "/1.sock";
  SpawnRequest request;
  request.argv = {runnerPath, "--listen", socket};
  Child runner(request);
  const pid_t pid = runner.Pid();
  {
    // The idle figure must be taken before Flood, as the baseline for the rest. The end of this
    // block closes every link, which the "after" figure depends on.
    std::vector<Fd> hosts = AttachLinks(socket, links);
    PrintValue("memory.runner.idle", "KiB", {ResidentKiB(pid)}, links);
    Flood(hosts);
    PrintValue("memory.runner.pingflood", "KiB", {ResidentKiB(pid)}, links);
  }
  std::this_thread::sleep_for(SettleTime);
  PrintValue("memory.runner.pingflood.after", "KiB", {ResidentKiB(pid)}, links);
  {
    // These connections stay open in this process too, so its own descriptor limit must leave room
    // for them, 10000 by default.
    std::vector<Fd> waiting;
    for (std::uint64_t i = 0; i < idle; ++i) {
      waiting.push_back(ConnectUnixWithin(socket, 10.0));
      const std::uint8_t byte = 8;
      WriteAll(waiting.back().Get(), &byte, 1);
    }
    // A connect can succeed while the connection still sits in the listen queue, so the runner
    // gets time to accept them all before it is measured.
    std::this_thread::sleep_for(SettleTime);
    PrintValue("memory.runner.unattached", "KiB", {ResidentKiB(pid)}, idle);
    PrintValue("fds.runner.unattached", "fds", {Descriptors(pid)}, idle);
  }
  std::this_thread::sleep_for(SettleTime);
  PrintValue("memory.runner.unattached.after", "KiB", {ResidentKiB(pid)}, idle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
