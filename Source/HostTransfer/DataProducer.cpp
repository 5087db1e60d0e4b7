#include "DataProducer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "ByteEscape.h"

namespace qv::host {

DataProducer::DataProducer(int fd, std::size_t room)
    : fd_(fd), room_(room), buffer_(new std::uint8_t[ReadBytes]) {
  struct stat info {};
  // A file or a block device always has its next bytes (or its end).
  waits_ = ::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
  for (Request& request : requests_) {
    request.escaped.reserve(room_);
  }
}

DataProducer::~DataProducer() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (stop_.Valid()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
  }
  thread_.join();
}

int DataProducer::Start() {
  if (waits_) {
    stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.Valid()) {
      return -errno;
    }
  }
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error& failure) {
    return failure.code().value() > 0 ? -failure.code().value() : -EAGAIN;
  }
  return 0;
}

int DataProducer::Next(std::string& escaped, std::size_t& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  callerWaits_ = true;
  changed_.wait(lock, [this] { return ready_ > 0 || ended_; });
  callerWaits_ = false;
  if (ready_ == 0) {
    return result_;
  }
  Request& request = requests_[first_];
  escaped.swap(request.escaped);
  bytes = request.bytes;
  first_ = (first_ + 1) % Depth;
  --ready_;
  // The thread, waiting for a free request, is woken only once half are
  // free: one wake-up for many requests.
  if (threadWaits_ && ready_ <= Depth / 2) {
    changed_.notify_all();
  }
  return 1;
}

DataProducer::Request* DataProducer::TakeFree() {
  std::unique_lock<std::mutex> lock(mutex_);
  threadWaits_ = true;
  changed_.wait(lock, [this] { return ready_ < Depth || stopping_; });
  threadWaits_ = false;
  if (stopping_) {
    return nullptr;
  }
  Request* request = &requests_[(first_ + ready_) % Depth];
  request->escaped.clear();  // what the caller swapped back
  request->bytes = 0;
  return request;
}

void DataProducer::Publish() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ready_;
  if (callerWaits_) {
    changed_.notify_all();
  }
}

void DataProducer::End(int result, Request* filling) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filling->bytes > 0) {
    ++ready_;
  }
  ended_ = true;
  result_ = result;
  changed_.notify_all();
}

bool DataProducer::Readable(bool wait) {
  pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, 2, wait ? -1 : 0);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Input, an end, an error or a failed poll: the read says which.
    return ready != 0 && watched[1].revents == 0;
  }
}

bool DataProducer::Escape(const std::uint8_t* bytes, std::size_t count, Request*& filling) {
  while (count > 0) {
    std::string& escaped = filling->escaped;
    const std::size_t used = escaped.size();
    escaped.resize(room_);
    std::size_t consumed = 0;
    const std::size_t written = transfer::EscapeSome(bytes, count, reinterpret_cast<std::uint8_t*>(escaped.data()) + used,
                                                     room_ - used, consumed);
    escaped.resize(used + written);
    filling->bytes += consumed;
    bytes += consumed;
    count -= consumed;
    if (count > 0) {  // the request is full
      Publish();
      filling = TakeFree();
      if (filling == nullptr) {
        return false;
      }
    }
  }
  return true;
}

void DataProducer::Work() {
  Request* filling = TakeFree();
  if (filling == nullptr) {
    return;
  }
  for (;;) {
    if (waits_) {
      if (filling->bytes > 0 && !Readable(false)) {
        // Nothing more yet: what was read goes out now.
        Publish();
        filling = TakeFree();
        if (filling == nullptr) {
          return;
        }
      }
      if (!Readable(true)) {
        return;  // stopped
      }
    }
    const ssize_t got = ::read(fd_, buffer_.get(), ReadBytes);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      End(got == 0 ? 0 : -errno, filling);
      return;
    }
    hash_.Update(buffer_.get(), static_cast<std::size_t>(got));
    if (!Escape(buffer_.get(), static_cast<std::size_t>(got), filling)) {
      return;
    }
  }
}

}  // namespace qv::host
