#include "RunnerLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "CommandSpawn.h"
#include "GuestMessage.h"

namespace qv::runner {
namespace {

// What an epoll token names: the source in the top bits, an id below.
enum Source : std::uint64_t {
  SourceListener = 1,
  SourceSignals = 2,
  SourceLinkIn = 3,
  SourceLinkOut = 4,
  SourceRunOutput = 5,
  SourceRunExit = 6,
  SourceNewLink = 7,  // a connection the main loop handed over; the id is its fd
  SourceStop = 8,
};
constexpr int SourceShift = 56;
constexpr std::uint64_t IdMask = (std::uint64_t{1} << SourceShift) - 1;

std::uint64_t Token(Source source, std::uint64_t id) { return (std::uint64_t{source} << SourceShift) | id; }

// Output queued for one host beyond which its commands' pipes are left
// unread, and the level at which reading resumes.
constexpr std::size_t HighWater = std::size_t{256} * 1024;
constexpr std::size_t LowWater = std::size_t{64} * 1024;
// One link's input buffer: room for whole frames and a partial one.
constexpr std::size_t InputBytes = std::size_t{64} * 1024;
// The share of the descriptor limit one worker loop may stand for.
constexpr rlim_t DescriptorsPerWorker = 64;
// How often a device without a host is looked at for a new one.
constexpr int HostWatchMilliseconds = 20;
constexpr int EventBatch = 64;

// A descriptor that becomes readable when the process ends (Linux 5.3).
int OpenProcessFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void Diagnose(const char* format, unsigned long long id, const std::string& text) {
  std::fprintf(stderr, format, id, text.c_str());
  std::fflush(stderr);
}

}  // namespace

RunnerLoop::RunnerLoop(RunnerShared& shared, RunnerLoop* main) : shared_(shared), main_(main) {}

RunnerLoop::~RunnerLoop() { StopEverything(); }

bool RunnerLoop::OpenEpoll(std::string& error) {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.Valid()) {
    error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool RunnerLoop::StartWorker(std::string& error) {
  if (!OpenEpoll(error)) {
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Token(SourceStop, 0);
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, shared_.stop.Get(), &event) != 0) {
    error = std::string("epoll_ctl: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool RunnerLoop::StartWorkers(unsigned count, std::string& error) {
  // Each loop holds a descriptor; leave nearly all of them to links.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = static_cast<unsigned>(std::clamp<rlim_t>(files.rlim_cur / DescriptorsPerWorker, 1, count));
  }
  shared_.stop.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared_.stop.Valid()) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<RunnerLoop>(shared_, this);
    if (!loop->StartWorker(error)) {
      return false;
    }
    RunnerLoop* raw = loop.get();
    Worker worker;
    try {
      worker.thread = std::thread([raw] { raw->Serve(); });
    } catch (const std::system_error& failure) {
      error = std::string("cannot start a thread: ") + failure.what();
      return false;
    }
    worker.loop = std::move(loop);
    workers_.push_back(std::move(worker));
  }
  return true;
}

bool RunnerLoop::Start(std::string& error) {
  // The runner reaps whatever its commands leave behind, so nothing they
  // start outlives a kill as a zombie nobody waits for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&handled, number);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    error = std::string("sigprocmask: ") + std::strerror(errno);
    return false;
  }
  signals_.Reset(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.Valid()) {
    error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  if (!OpenEpoll(error)) {
    return false;
  }
  bool registered = false;
  std::uint32_t current = 0;
  Watch(signals_.Get(), Token(SourceSignals, 0), EPOLLIN, registered, current);
  return true;
}

bool RunnerLoop::AddListener(const std::string& path, unsigned workers, std::string& error) {
  // The listener first: workers may arm it as soon as they run. Hosts that
  // connect meanwhile wait in its backlog.
  listener_ = CreateListener(path, error);
  if (!listener_.Valid()) {
    return false;
  }
  listenerPath_ = std::make_unique<ListenerPath>(path);
  if (!StartWorkers(workers, error)) {
    return false;
  }
  ArmListener(EPOLL_CTL_ADD);
  return true;
}

void RunnerLoop::ArmListener(int operation) {
  // One-shot: while out of descriptors the listener stays disarmed, and the
  // worker that frees one arms it again from its own thread.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = Token(SourceListener, 0);
  ::epoll_ctl(epoll_.Get(), operation, listener_.Get(), &event);
}

bool RunnerLoop::AddStdio(std::string& error) {
  if (!PrepareStream(STDIN_FILENO, error) || !PrepareStream(STDOUT_FILENO, error)) {
    return false;
  }
  // A regular file cannot be waited on; say so now rather than stall.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    epoll_event probe{};
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &probe) != 0) {
      error = std::string("standard ") + (fd == STDIN_FILENO ? "input" : "output") +
              " cannot be polled (" + std::strerror(errno) + "); give a pipe, socket or terminal";
      return false;
    }
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  stdioLink_ = true;
  Link& link = NewLink(LinkKind::Stdio, STDIN_FILENO, STDOUT_FILENO);
  UpdateLinkInterest(link);
  return true;
}

bool RunnerLoop::AddDevice(const std::string& path, std::string& error) {
  UniqueFd device = OpenDevice(path, error);
  if (!device.Valid()) {
    return false;
  }
  const int fd = device.Get();
  Link& link = NewLink(LinkKind::Device, fd, fd);
  link.owned = std::move(device);
  UpdateLinkInterest(link);
  return true;
}

Link& RunnerLoop::NewLink(LinkKind kind, int inFd, int outFd) {
  const std::uint64_t id = shared_.nextLinkId.fetch_add(1);
  Link& link = links_.try_emplace(id, pool_).first->second;
  link.id = id;
  link.kind = kind;
  link.inFd = inFd;
  link.outFd = outFd;
  link.input.resize(InputBytes);
  return link;
}

Link* RunnerLoop::FindLink(std::uint64_t id) {
  auto found = links_.find(id);
  return found == links_.end() ? nullptr : &found->second;
}

int RunnerLoop::Serve() {
  epoll_event events[EventBatch];
  while (!stopRequested_ && !(stdioLink_ && stdioClosed_ && runs_.empty())) {
    const bool watching = std::any_of(links_.begin(), links_.end(), [](const auto& entry) {
      return entry.second.state == LinkState::HostGone;
    });
    const int count = ::epoll_wait(epoll_.Get(), events, EventBatch, watching ? HostWatchMilliseconds : -1);
    if (count < 0 && errno != EINTR) {
      std::fprintf(stderr, "qv-guest-runner: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      Dispatch(events[i].data.u64, events[i].events);
      DrainDeferred();
      SettleBrokenLinks();
    }
    if (watching) {
      WatchForHosts();
    }
  }
  StopEverything();
  return 0;
}

void RunnerLoop::Dispatch(std::uint64_t token, std::uint32_t events) {
  const std::uint64_t id = token & IdMask;
  switch (static_cast<Source>(token >> SourceShift)) {
    case SourceListener:
      AcceptLinks();
      return;
    case SourceSignals:
      OnSignals();
      return;
    case SourceLinkIn:
      if (Link* link = FindLink(id)) {
        if (link->outFd == link->inFd && (events & EPOLLOUT) != 0) {
          FlushLink(*link);
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
          OnLinkInput(*link);
        }
      }
      return;
    case SourceLinkOut:
      if (Link* link = FindLink(id)) {
        FlushLink(*link);
      }
      return;
    case SourceRunOutput:
      OnRunOutput(id);
      return;
    case SourceRunExit:
      OnRunExit(id);
      return;
    case SourceNewLink:
      AdoptLink(static_cast<int>(id), events);
      return;
    case SourceStop:
      stopRequested_ = true;
      return;
  }
}

void RunnerLoop::AcceptLinks() {
  for (;;) {
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      HandOff(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: leave the listener disarmed until a worker
      // closes a link, rather than wake for the same waiting connection
      // over and over. One more try once the flag is up: a link may have
      // closed before its worker could see the flag.
      if (!listenerPaused_.exchange(true)) {
        std::fprintf(stderr, "qv-guest-runner: accept: %s; waiting for a link to close\n", std::strerror(errno));
        continue;
      }
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::fprintf(stderr, "qv-guest-runner: accept: %s\n", std::strerror(errno));
    }
    listenerPaused_.store(false);
    ArmListener(EPOLL_CTL_MOD);
    return;
  }
}

void RunnerLoop::HandOff(int fd) {
  // The worker with the fewest links; among equals, the next in turn.
  Worker* target = nullptr;
  std::size_t fewest = 0;
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    Worker& worker = workers_[(nextWorker_ + k) % workers_.size()];
    const std::size_t links = worker.loop->linkCount_.load();
    if (target == nullptr || links < fewest) {
      target = &worker;
      fewest = links;
    }
  }
  nextWorker_ = (nextWorker_ + 1) % workers_.size();
  // The worker takes the link over on its first event.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Token(SourceNewLink, static_cast<std::uint64_t>(fd));
  target->loop->linkCount_.fetch_add(1);
  if (::epoll_ctl(target->loop->epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    target->loop->linkCount_.fetch_sub(1);
    ::close(fd);
  }
}

void RunnerLoop::AdoptLink(int fd, std::uint32_t events) {
  Link& link = NewLink(LinkKind::Socket, fd, fd);
  link.owned.Reset(fd);
  // Registered by the main loop under another token: the next Watch retokens it.
  link.inRegistered = true;
  link.inEvents = 0;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    OnLinkInput(link);
  }
  UpdateLinkInterest(link);
}

void RunnerLoop::OnSignals() {
  signalfd_siginfo info;
  while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) {
      stopRequested_ = true;
    }
  }
  ReapLeftovers();
}

void RunnerLoop::ReapLeftovers() {
  // What commands leave behind comes to the main thread, which runs
  // commands itself only without workers; those it reaps here may be its
  // own runs as well.
  int status = 0;
  pid_t pid;
  while ((pid = shared_.groups.Reap(-1, status)) > 0) {
    auto found = runsByPid_.find(pid);
    if (found != runsByPid_.end()) {
      MarkReaped(runs_.at(found->second), status);
    }
  }
}

void RunnerLoop::OnRunExit(std::uint64_t runId) {
  auto found = runs_.find(runId);
  // Reaped already when the main loop's wait for leftovers came first in
  // this batch of events; its number may belong to another child by now.
  if (found == runs_.end() || found->second.reaped) {
    return;
  }
  int status = 0;
  const pid_t reaped = shared_.groups.Reap(found->second.pid, status);
  if (reaped > 0) {
    MarkReaped(found->second, status);
  } else if (reaped < 0) {
    // Not ours to wait for any more; no thread reaps another's children, so
    // this is a bug, but a readable pidfd must not spin the loop.
    Diagnose("qv-guest-runner: run %llu: %s\n", found->second.id, std::string("waitpid: ") + std::strerror(errno));
    MarkReaped(found->second, SIGKILL);
  }
}

void RunnerLoop::MarkReaped(Run& run, int status) {
  runsByPid_.erase(run.pid);
  Unwatch(run.exitWatch.Get(), run.exitWatched);
  run.exitWatch.Reset();
  run.reaped = true;
  run.exitCode = ExitCodeOf(status);
  if (run.linkId == 0) {
    runs_.erase(run.id);
    return;
  }
  // Everything it wrote before exiting is in the pipe now.
  DrainRun(run, true);
}

void RunnerLoop::OnLinkInput(Link& link) {
  if (link.state == LinkState::HostGone) {
    return;
  }
  const ssize_t got = ::read(link.inFd, link.input.data() + link.inputUsed, link.input.size() - link.inputUsed);
  if (got > 0) {
    link.inputUsed += static_cast<std::size_t>(got);
    ParseFrames(link);
    FlushLink(link);
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  link.broken = true;  // the host hung up (or the link failed)
}

void RunnerLoop::ParseFrames(Link& link) {
  std::size_t position = 0;
  while (!link.broken && link.state != LinkState::Discarding && link.inputUsed - position >= FrameLengthBytes) {
    const std::uint32_t length = LoadWord(link.input.data(), static_cast<std::uint32_t>(position));
    if (length > MaxMessageBytes) {
      Malformed(link, "frame of " + std::to_string(length) + " bytes is longer than " +
                          std::to_string(MaxMessageBytes));
      break;
    }
    if (link.inputUsed - position - FrameLengthBytes < length) {
      break;  // the rest of this frame is still on its way
    }
    HandleFrame(link, link.input.data() + position + FrameLengthBytes, length);
    position += FrameLengthBytes + length;
  }
  if (link.state == LinkState::Discarding || link.broken) {
    position = link.inputUsed;
  }
  std::memmove(link.input.data(), link.input.data() + position, link.inputUsed - position);
  link.inputUsed -= position;
}

void RunnerLoop::HandleFrame(Link& link, const std::uint8_t* bytes, std::size_t count) {
  if (link.state == LinkState::AwaitingAttach) {
    const std::string refusal = JudgeAttachRequest(bytes, count);
    if (!refusal.empty()) {
      Malformed(link, refusal);
      return;
    }
    AnswerAttach(link);
    return;
  }
  // A device port carries host after host; one that connected while the
  // runner had not yet seen the last one hang up begins with its attach.
  if (link.kind == LinkKind::Device && JudgeAttachRequest(bytes, count).empty()) {
    DetachRuns(link);
    link.out.Clear();
    AnswerAttach(link);
    return;
  }
  HostMessage message;
  const std::string problem = DecodeHostMessage(bytes, count, message);
  if (!problem.empty()) {
    Malformed(link, problem);
    return;
  }
  switch (message.kind) {
    case KindPing: {
      std::uint8_t pong[FixedMessageBytes];
      ComposePong(pong, message.service, message.unit);
      link.out.Append(pong, sizeof pong, true);
      return;
    }
    case KindRun:
      StartRun(link, message);
      return;
    case KindKill:
      KillUnit(message.unit);
      return;
    default:
      return;
  }
}

void RunnerLoop::AnswerAttach(Link& link) {
  std::uint8_t answer[AttachAnswerBytes];
  StoreWord(answer, 0, ERROR_SUCCESS);
  link.out.Append(answer, sizeof answer, true);
  link.state = LinkState::Attached;
}

void RunnerLoop::Malformed(Link& link, const std::string& reason) {
  if (link.kind == LinkKind::Device) {
    Diagnose("qv-guest-runner: link %llu: %s; ignoring the host until it hangs up\n", link.id, reason);
    DetachRuns(link);
    link.out.Clear();
    link.state = LinkState::Discarding;
    return;
  }
  Diagnose("qv-guest-runner: link %llu: %s; closing it\n", link.id, reason);
  link.broken = true;
}

void RunnerLoop::FlushLink(Link& link) {
  if (link.broken || link.state == LinkState::HostGone) {
    return;
  }
  if (!link.out.Flush(link.outFd)) {
    link.broken = true;
    return;
  }
  if (link.pipesPaused && link.out.PendingBytes() < LowWater) {
    link.pipesPaused = false;
    for (std::uint64_t runId : link.runs) {
      Run& run = runs_.at(runId);
      WatchRunOutput(run, true);
      if (run.reaped) {
        drainLater_.push_back(runId);  // its pipe may never signal again
      }
    }
  }
  UpdateLinkInterest(link);
}

void RunnerLoop::UpdateLinkInterest(Link& link) {
  if (link.state == LinkState::HostGone) {
    Unwatch(link.inFd, link.inRegistered);
    if (link.outFd != link.inFd) {
      Unwatch(link.outFd, link.outRegistered);
    }
    return;
  }
  const bool wantIn = link.out.PendingBytes() < HighWater;
  const bool wantOut = !link.out.Empty();
  if (link.outFd == link.inFd) {
    const std::uint32_t events = (wantIn ? EPOLLIN : 0u) | (wantOut ? EPOLLOUT : 0u);
    Watch(link.inFd, Token(SourceLinkIn, link.id), events, link.inRegistered, link.inEvents);
    return;
  }
  Watch(link.inFd, Token(SourceLinkIn, link.id), wantIn ? EPOLLIN : 0u, link.inRegistered, link.inEvents);
  if (wantOut) {
    Watch(link.outFd, Token(SourceLinkOut, link.id), EPOLLOUT, link.outRegistered, link.outEvents);
  } else {
    Unwatch(link.outFd, link.outRegistered);
  }
}

void RunnerLoop::SettleBrokenLinks() {
  std::vector<std::uint64_t> broken;
  for (auto& entry : links_) {
    if (entry.second.broken) {
      broken.push_back(entry.first);
    }
  }
  for (std::uint64_t id : broken) {
    Link& link = links_.at(id);
    if (link.kind == LinkKind::Device) {
      ForgetHost(link);
    } else {
      CloseLink(link);
    }
  }
}

void RunnerLoop::DetachRuns(Link& link) {
  for (std::uint64_t runId : link.runs) {
    Run& run = runs_.at(runId);
    if (!run.reaped) {
      ::kill(-run.pid, SIGKILL);
    }
    CloseRunOutput(run);
    run.linkId = 0;
    if (run.reaped) {
      runs_.erase(runId);
    }
  }
  link.runs.clear();
  link.pipesPaused = false;
}

void RunnerLoop::CloseLink(Link& link) {
  DetachRuns(link);
  Unwatch(link.inFd, link.inRegistered);
  if (link.outFd != link.inFd) {
    Unwatch(link.outFd, link.outRegistered);
  }
  if (link.kind == LinkKind::Stdio) {
    stdioClosed_ = true;
  }
  const bool handedOver = link.kind == LinkKind::Socket && main_ != nullptr;
  links_.erase(link.id);
  if (handedOver) {
    linkCount_.fetch_sub(1);
    if (main_->listenerPaused_.exchange(false)) {
      main_->ArmListener(EPOLL_CTL_MOD);  // a descriptor is free again
    }
  }
}

void RunnerLoop::ForgetHost(Link& link) {
  // Said on the console log of a VM, where nothing else shows the host's
  // comings and goings.
  if (link.state == LinkState::Attached || link.state == LinkState::Discarding) {
    Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "the host hung up; waiting for the next");
  }
  DetachRuns(link);
  link.out.Clear();
  link.inputUsed = 0;
  link.broken = false;
  link.state = LinkState::HostGone;
  UpdateLinkInterest(link);
}

void RunnerLoop::WatchForHosts() {
  for (auto& entry : links_) {
    Link& link = entry.second;
    if (link.state != LinkState::HostGone) {
      continue;
    }
    pollfd probe{link.inFd, POLLIN, 0};
    if (::poll(&probe, 1, 0) >= 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "a host connected");
      link.state = LinkState::AwaitingAttach;
      UpdateLinkInterest(link);
    }
  }
}

void RunnerLoop::StartRun(Link& link, const HostMessage& message) {
  SpawnedCommand command = SpawnCommand(message.args);
  UniqueFd exitWatch;
  if (command.pid > 0) {
    // Only this thread reaps it, so it cannot be reaped before it is known.
    shared_.groups.Add(command.pid, message.unit);
    exitWatch.Reset(OpenProcessFd(command.pid));
    if (!exitWatch.Valid()) {
      command.error = errno;
      ::kill(-command.pid, SIGKILL);
      shared_.groups.ReapBlocking(command.pid);
      command.pid = -1;
    }
  }
  if (command.pid < 0) {
    AppendOutputText(link, message.unit, CannotRunLine(message.args, command.error));
    AppendExit(link, message.unit, CannotRunExitCode(command.error));
    return;
  }
  const std::uint64_t id = nextId_++;
  Run& run = runs_[id];
  run.id = id;
  run.linkId = link.id;
  run.unit = message.unit;
  run.pid = command.pid;
  run.output = std::move(command.output);
  run.exitWatch = std::move(exitWatch);
  std::uint32_t current = 0;
  Watch(run.exitWatch.Get(), Token(SourceRunExit, id), EPOLLIN, run.exitWatched, current);
  runsByPid_[run.pid] = id;
  link.runs.push_back(id);
  WatchRunOutput(run, !link.pipesPaused);
}

void RunnerLoop::AppendOutputText(Link& link, std::uint32_t unit, const std::string& text) {
  std::uint8_t message[MaxMessageBytes];
  std::size_t offset = 0;
  do {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - offset, MaxOutputText));
    ComposeOutputHeader(message, unit, piece);
    std::copy_n(text.data() + offset, piece, message + OffsetOutputText);
    link.out.Append(message, OutputMessageMinBytes + piece, false);
    offset += piece;
  } while (offset < text.size());
}

void RunnerLoop::AppendExit(Link& link, std::uint32_t unit, std::uint32_t exitCode) {
  std::uint8_t message[ExitMessageBytes];
  ComposeExit(message, unit, exitCode);
  link.out.Append(message, sizeof message, false);
}

void RunnerLoop::KillUnit(std::uint32_t unit) { shared_.groups.KillUnit(unit); }

void RunnerLoop::OnRunOutput(std::uint64_t runId) {
  auto found = runs_.find(runId);
  if (found != runs_.end() && found->second.linkId != 0) {
    DrainRun(found->second, false);
  }
}

void RunnerLoop::DrainRun(Run& run, bool untilDry) {
  Link* link = FindLink(run.linkId);
  if (link == nullptr) {
    return;
  }
  bool dry = false;
  while (run.output.Valid()) {
    const std::size_t pending = link->out.PendingBytes();
    if (pending >= HighWater) {
      if (!link->pipesPaused) {
        link->pipesPaused = true;
        for (std::uint64_t other : link->runs) {
          WatchRunOutput(runs_.at(other), false);
        }
      }
      break;
    }
    const ssize_t got = link->out.ReadOutput(run.output.Get(), run.unit, HighWater - pending);
    if (got > 0) {
      if (!untilDry) {
        break;
      }
      FlushLink(*link);
      if (link->broken) {
        break;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      dry = true;
      break;
    }
    CloseRunOutput(run);  // end of output (or a pipe error, treated alike)
  }
  if (run.reaped && (dry || !run.output.Valid())) {
    FinishRun(run);  // FinishRun flushes
    return;
  }
  FlushLink(*link);
}

void RunnerLoop::FinishRun(Run& run) {
  Link* link = FindLink(run.linkId);
  CloseRunOutput(run);
  const std::uint64_t id = run.id;
  if (link != nullptr) {
    AppendExit(*link, run.unit, run.exitCode);
    link->runs.erase(std::remove(link->runs.begin(), link->runs.end(), id), link->runs.end());
    FlushLink(*link);
  }
  runs_.erase(id);
}

void RunnerLoop::CloseRunOutput(Run& run) {
  WatchRunOutput(run, false);
  run.output.Reset();
}

void RunnerLoop::WatchRunOutput(Run& run, bool watch) {
  if (!run.output.Valid()) {
    return;
  }
  // A pipe whose writers are gone reports EPOLLHUP whatever it is asked
  // for, so a paused pipe leaves the set instead of asking for nothing.
  if (watch) {
    std::uint32_t current = 0;
    Watch(run.output.Get(), Token(SourceRunOutput, run.id), EPOLLIN, run.outputWatched, current);
  } else {
    Unwatch(run.output.Get(), run.outputWatched);
  }
}

void RunnerLoop::DrainDeferred() {
  while (!drainLater_.empty()) {
    const std::uint64_t id = drainLater_.back();
    drainLater_.pop_back();
    auto found = runs_.find(id);
    if (found != runs_.end() && found->second.linkId != 0) {
      DrainRun(found->second, true);
    }
  }
}

void RunnerLoop::Watch(int fd, std::uint64_t token, std::uint32_t events, bool& registered,
                       std::uint32_t& current) {
  if (registered && current == events) {
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.Get(), registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0) {
    registered = true;
    current = events;
  }
}

void RunnerLoop::Unwatch(int fd, bool& registered) {
  if (registered) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    registered = false;
  }
}

void RunnerLoop::StopEverything() {
  // Workers first: each kills and reaps its own commands on its thread.
  if (!workers_.empty()) {
    const std::uint64_t one = 1;
    while (::write(shared_.stop.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  for (Worker& worker : workers_) {
    worker.thread.join();
  }
  workers_.clear();
  // Kill every command still running and wait for each, so that none
  // outlives the runner.
  for (auto& entry : runs_) {
    if (!entry.second.reaped) {
      ::kill(-entry.second.pid, SIGKILL);
    }
  }
  for (auto& entry : runs_) {
    if (!entry.second.reaped) {
      shared_.groups.ReapBlocking(entry.second.pid);
      entry.second.reaped = true;
    }
  }
  runs_.clear();
  runsByPid_.clear();
  links_.clear();
}

}  // namespace qv::runner
