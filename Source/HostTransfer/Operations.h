// The steps every operation shares: sending one and reading its answer
// (records only, no data), the transfer numbers, and sending a stream of
// bytes as data requests that each fill a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Result.h"

namespace qv::host {

// A number for a new transfer, unique within this process.
std::uint32_t NextTransferId();

// Sends one step (open, stage, data, commit, abort) and judges its answer:
// exit 0 with nothing said, or an error record about `subject`.
Result Step(void* channel, std::uint32_t unit, const std::vector<std::string>& argv, const std::string& subject);

// Sends bytes of transfer `id` as data requests, each as full as a request
// may be (the caller hashes them).
class DataSender {
 public:
  DataSender(void* channel, std::uint32_t unit, std::uint32_t id, const std::string& subject);
  Result Send(const std::uint8_t* bytes, std::size_t count);
  // Sends one request of bytes already escaped (at most Room() of them);
  // `escaped` is given back as it was.
  Result SendEscaped(std::string& escaped);
  std::size_t Room() const { return room_; }

 private:
  void* channel_;
  std::uint32_t unit_;
  std::string id_;
  std::string subject_;
  std::size_t room_;  // escaped bytes one request holds
  std::vector<std::string> argv_;
};

// Sends abort for `id`, whatever happened: the guest forgets it.
void AbortTransfer(void* channel, std::uint32_t unit, std::uint32_t id);

}  // namespace qv::host
