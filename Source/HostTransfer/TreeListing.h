// The host's reading of a list answer (TransferWire.h): each record checked
// as it comes (its kind, its mode, its names decoded and each one's parts
// kept inside the tree), the entries kept for the copy to make. No data,
// no record of another kind, no more than MaxTreeEntries. Apart from
// TreeGet.cpp so that the fuzzer drives it as a tree get does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ChannelCall.h"
#include "GetReceiver.h"
#include "GuestStream.h"
#include "Result.h"
#include "TransferWire.h"
#include "TreeNames.h"
#include "exports/VMCommand.h"

namespace qv::host {

inline constexpr std::size_t MaxTreeEntries = std::size_t{1} << 20;

struct TreeEntry {
  char kind = 0;                    // RecordDirectory, RecordRegular, RecordLink, RecordSkipped
  std::uint64_t mode = 0;           // a directory's or file's permission bits
  std::vector<std::string> parts;   // the name's components; none for the root
  std::string target;               // a link's
  std::string skipped;              // why a skipped entry is, printable
};

// A decoded name's components: false unless each is non-empty and neither
// "." nor "..", so that no name starts at the root or climbs out.
inline bool SplitTreeName(const std::string& raw, std::vector<std::string>& parts) {
  parts.clear();
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = raw.find('/', at);
    const std::string part = raw.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    parts.push_back(part);
    if (slash == std::string::npos) {
      return true;
    }
    at = slash + 1;
  }
}

class ListingReceiver final : public TextReceiver, public transfer::StreamSink {
 public:
  ListingReceiver(void* channel, std::uint32_t unit) : channel_(channel), unit_(unit), stream_(*this) {}

  void OnText(const char* text, std::size_t length) override {
    if (!stopped_ && !stream_.Feed(reinterpret_cast<const std::uint8_t*>(text), length)) {
      Stop(stream_.Fault().empty() ? std::string() : "the guest's answer is malformed (" + stream_.Fault() + ")");
    }
  }

  void OnData(int, const std::uint8_t*, std::size_t count) override {
    if (!stopped_ && count > 0) {
      Stop("the guest sent data in a listing");
    }
  }

  bool OnRecord(std::string_view record) override {
    GuestError error;
    if (ParseErrorRecord(record, error)) {
      if (errored_) {
        Stop("the guest sent two errors");
        return false;
      }
      error_ = error;
      errored_ = true;
      return true;
    }
    if (errored_) {
      Stop("the guest listed entries after an error");
      return false;
    }
    if (entries_.size() >= MaxTreeEntries) {
      Stop("the guest listed more than " + std::to_string(MaxTreeEntries) + " entries");
      return false;
    }
    TreeEntry entry;
    const std::string fault = Parse(record, entry);
    if (!fault.empty()) {
      Stop(fault);
      return false;
    }
    entries_.push_back(std::move(entry));
    return true;
  }

  void Stop(const std::string& fault) {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    fault_ = fault;
    CommandKill(channel_, unit_);
  }

  Result Judge(std::uint32_t exitCode, const std::string& subject) {
    if (!fault_.empty()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": " + fault_);
    }
    if (!stream_.Finish()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest's answer is malformed (" + stream_.Fault() + ")");
    }
    if (errored_ && exitCode == transfer::OperationFailedExit) {
      return FromGuestError(error_, subject);
    }
    if (exitCode != 0 || errored_) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest's helper ended with exit code " + std::to_string(exitCode));
    }
    if (entries_.empty()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest listed no tree");
    }
    return Succeeded();
  }

  const std::vector<TreeEntry>& Entries() const { return entries_; }

 private:
  // The record as an entry, or why it is none. The root comes first, once.
  std::string Parse(std::string_view record, TreeEntry& entry) const {
    if (record.size() < 3 || record[1] != ' ') {
      return "the guest sent a record no listing has";
    }
    entry.kind = record[0];
    const std::string_view rest = record.substr(2);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || rest.find(' ', space + 1) != std::string_view::npos) {
      return "the guest's listing record is malformed";
    }
    const std::string_view first = rest.substr(0, space);
    const std::string_view second = rest.substr(space + 1);
    std::string_view name = second;
    switch (entry.kind) {
      case transfer::RecordDirectory:
      case transfer::RecordRegular:
        if (!ParseNumber(first, 8, entry.mode) || entry.mode > 07777) {
          return "the guest's listing record has a bad mode";
        }
        break;
      case transfer::RecordLink:
        name = first;
        if (!transfer::DecodeTreeName(second, entry.target) || entry.target.empty()) {
          return "the guest listed a link with a bad target";
        }
        break;
      case transfer::RecordSkipped:
        // A word, printed escaped without the quotes a name has.
        entry.skipped = Printable(first);
        entry.skipped = entry.skipped.substr(1, entry.skipped.size() - 2);
        break;
      default:
        return "the guest sent a record no listing has";
    }
    const bool root = name == transfer::TreeRootName;
    if (entries_.empty() != root || (root && entry.kind != transfer::RecordDirectory)) {
      return "the guest's listing does not start with its directory, once";
    }
    if (root) {
      return {};
    }
    std::string raw;
    if (!transfer::DecodeTreeName(name, raw) || !SplitTreeName(raw, entry.parts)) {
      return "the guest listed a name outside the tree (" + Printable(raw.empty() ? name : raw) + ")";
    }
    return {};
  }

  void* channel_;
  std::uint32_t unit_;
  transfer::GuestStream stream_;
  std::vector<TreeEntry> entries_;
  std::string fault_;
  GuestError error_;
  bool errored_ = false;
  bool stopped_ = false;
};

}  // namespace qv::host
