#include "Report.h"

#include <cstdio>

#include "StatusText.h"

namespace vmcommand {

void ReportStatus(const std::string& what, std::uint32_t status, const std::string& next) {
  const std::string then = next.empty() ? "" : " " + next + ".";
  std::fprintf(stderr, "vmcommand: %s: %s (%s).%s\n", what.c_str(), StatusSentence(status),
               StatusLabel(status).c_str(), then.c_str());
}

void Report(const std::string& text) { std::fprintf(stderr, "vmcommand: %s.\n", text.c_str()); }

}  // namespace vmcommand
