#include "Launch/ProgramArgs.h"

#include <cstdlib>
#include <string_view>

namespace qv::runner {
namespace {

// Where execvp looks when PATH is not set.
constexpr const char* DefaultSearchPath = "/bin:/usr/bin";

}  // namespace

std::vector<std::string> SearchCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  std::vector<std::string> candidates;
  if (program.empty()) {
    return candidates;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : DefaultSearchPath;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) {
    pointers.push_back(const_cast<char*>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace qv::runner
