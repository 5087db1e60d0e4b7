// qv-consumer TARGET PROGRAM [ARG...]: runs PROGRAM in the guest of TARGET
// through the installed library, prints its output and exits with its exit
// code; 125 and a line on standard error when the library fails.
//
// The installed header comes first, so that it is proven to need nothing
// included before it.
#include <qv/VMCommand.h>

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
// On POSIX hosts the handle belongs to the Win32 stand-in, which the package
// links along with the library.
extern "C" int CloseHandle(void* object);
extern "C" std::uint32_t GetLastError();
#endif

namespace {

constexpr int Failed = 125;

void QV_CALL PrintOutput(const char* text) { std::fputs(text, stdout); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: qv-consumer TARGET PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const auto target = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  constexpr std::uint32_t unit = 1;
  void* channel = CommandAttach(target, unit);
  if (channel == nullptr) {
    std::fprintf(stderr, "qv-consumer: attach failed with %u\n", static_cast<unsigned>(GetLastError()));
    return Failed;
  }
  int result = Failed;
  std::uint32_t status = CommandPing(channel, unit);
  if (status != 0) {
    std::fprintf(stderr, "qv-consumer: ping failed with %u\n", static_cast<unsigned>(status));
  } else {
    std::uint32_t exitCode = 0;
    status = CommandRun(channel, unit, argc - 2, argv + 2, PrintOutput, 0, &exitCode);
    if (status != 0) {
      std::fprintf(stderr, "qv-consumer: run failed with %u\n", static_cast<unsigned>(status));
    } else {
      result = static_cast<int>(exitCode);
    }
  }
  CloseHandle(channel);
  std::fflush(stdout);
  return result;
}
