/*
 * Writes benchmark results as one JSON object per line and flushes after each, so a reader on a
 * pipe gets it at once. Latencies, rates and plain values are summarised from their samples and
 * share one line printer, while skipped benchmarks are written directly and repeated on standard
 * error.
 */
#include "Report.h"

#include <cstdio>

#include "Stats.h"

namespace qvbench {
namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    // Control characters become blanks, so a line break inside a text cannot split the object over
    // two lines.
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out + "\"";
}

void PrintLine(const std::string& name, const char* kind, const std::string& unit, double median,
               double p99, std::size_t count, std::uint64_t bytes) {
  std::printf("{\"name\":%s,\"kind\":\"%s\",\"unit\":%s,\"median\":%.6g,\"p99\":%.6g,\"n\":%zu",
              Quoted(name).c_str(), kind, Quoted(unit).c_str(), median, p99, count);
  if (bytes != 0) {
    std::printf(",\"bytes\":%llu", static_cast<unsigned long long>(bytes));
  }
  std::printf("}\n");
  std::fflush(stdout);
}

}  // namespace

void PrintLatency(const std::string& name, const std::vector<double>& seconds) {
  const Summary s = Summarize(seconds);
  PrintLine(name, "latency", "us", s.median * 1e6, s.p99 * 1e6, s.count, 0);
}

void PrintRate(const std::string& name, const std::string& unit, double amount, double unitSize,
               const std::vector<double>& seconds) {
  const Summary s = Summarize(seconds);
  const double scaled = amount / unitSize;
  // Moving 2 GiB with a median of 0.5 s and a p99 of 0.8 s gives 4 and 2.5 GiB/s. A time of zero
  // gives 0 instead of a division by zero.
  const double median = s.median > 0 ? scaled / s.median : 0;
  const double tail = s.p99 > 0 ? scaled / s.p99 : 0;
  // Only GiB rates carry a byte count; for others the 0 makes PrintLine leave the field out.
  const auto bytes = unitSize == BytesPerGiB ? static_cast<std::uint64_t>(amount) : 0;
  PrintLine(name, "rate", unit, median, tail, s.count, bytes);
}

void PrintValue(const std::string& name, const std::string& unit, const std::vector<double>& values,
                std::uint64_t bytes) {
  const Summary s = Summarize(values);
  PrintLine(name, "value", unit, s.median, s.p99, s.count, bytes);
}

void PrintSkipped(const std::string& name, const std::string& reason) {
  std::printf("{\"name\":%s,\"skipped\":%s}\n", Quoted(name).c_str(), Quoted(reason).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "skipped %s: %s\n", name.c_str(), reason.c_str());
}

}  // namespace qvbench
