#include "ChannelCall.h"

#include <cstring>

#include "exports/VMCommand.h"

namespace qv::host {
namespace {

thread_local TextReceiver* current = nullptr;

void QV_CALL Deliver(const char* text) {
  if (current != nullptr) {
    current->OnText(text, std::strlen(text));
  }
}

}  // namespace

std::uint32_t CallRunner(void* channel, std::uint32_t unit, const std::vector<std::string>& argv,
                         TextReceiver& receiver, std::uint32_t& exitCode) {
  std::vector<const char*> pointers;
  pointers.reserve(argv.size());
  for (const std::string& text : argv) {
    pointers.push_back(text.c_str());
  }
  TextReceiver* outer = current;
  current = &receiver;
  const std::uint32_t status =
      CommandRun(channel, unit, static_cast<std::int32_t>(pointers.size()), pointers.data(), Deliver, 0, &exitCode);
  current = outer;
  return status;
}

}  // namespace qv::host
