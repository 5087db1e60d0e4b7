#include "Serving/PendingLinks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Base/Diagnostics.h"
#include "LinkFrame.h"
#include "Serving/ServingSources.h"

namespace qv::runner {

void PendingLinks::Add(UniqueFd fd) {
  if (waiting_.size() >= cap_) {
    Drop(waiting_.begin(), "pushed out by newer connections before it attached");
  }
  auto pending = std::make_unique<Pending>();
  pending->id = nextId_++;
  pending->deadline = Clock::now() + AttachDeadline;
  pending->fd = std::move(fd);
  pending->interest.Init(*epoll_, pending->fd.Get(), Token(ServingSource::Pending, pending->id));
  pending->interest.Want(EPOLLIN);
  waiting_.push_back(std::move(pending));
}

bool PendingLinks::OnInput(std::uint64_t id, HandedLink& ready) {
  auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& p) { return p->id == id; });
  if (at == waiting_.end()) {
    return false;
  }
  Pending& pending = **at;
  const ssize_t got = ::read(pending.fd.Get(), pending.head.data() + pending.got, pending.head.size() - pending.got);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return false;
  }
  if (got <= 0) {
    Drop(at, nullptr);  // the host gave up; nothing to say
    return false;
  }
  pending.got += static_cast<std::size_t>(got);
  if (pending.got >= link::FrameLengthBytes) {
    const std::uint32_t length = LoadWord(pending.head.data(), 0);
    if (length != AttachRequestBytes) {
      // Not an attach record: no more of it is worth waiting for.
      Drop(at, "its first frame is no attach request; closing it");
      return false;
    }
  }
  if (pending.got < pending.head.size()) {
    return false;
  }
  pending.interest.Close();
  ready.fd = std::move(pending.fd);
  ready.head = pending.head;
  waiting_.erase(at);
  return true;
}

void PendingLinks::Expire(Clock::time_point now) {
  while (!waiting_.empty() && waiting_.front()->deadline <= now) {
    Drop(waiting_.begin(), "did not attach in time; closing it");
  }
}

bool PendingLinks::DropOldest() {
  if (waiting_.empty()) {
    return false;
  }
  Drop(waiting_.begin(), "closed unattached: its descriptor is needed for a newer one");
  return true;
}

PendingLinks::Clock::time_point PendingLinks::NextDeadline() const {
  // Deadlines grow with arrival, so the oldest is the earliest.
  return waiting_.empty() ? Clock::time_point::max() : waiting_.front()->deadline;
}

void PendingLinks::Drop(const std::deque<std::unique_ptr<Pending>>::iterator& at, const char* why) {
  if (why != nullptr) {
    DiagnoseRunner(std::string("a connection ") + why);
  }
  (*at)->interest.Close();
  waiting_.erase(at);
}

}  // namespace qv::runner
