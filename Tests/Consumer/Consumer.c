/* qv-consumer TARGET PROGRAM [ARG...]: runs PROGRAM in the guest of TARGET
 * through the installed library, prints its output and exits with its exit
 * code; 125 and a line on standard error when the library fails.
 *
 * Written in the part of C that is also C++, and built as both: the installed
 * header comes first and is all it includes of the library, so it is proven to
 * need nothing before it and to declare all a caller uses, CloseHandle and
 * GetLastError included. */
#include <qv/VMCommand.h>

#include <stdio.h>
#include <stdlib.h>

enum { Failed = 125 };

static void QV_CALL PrintOutput(const char* text) { fputs(text, stdout); }

int main(int argc, char** argv) {
  const uint32_t unit = 1;
  void* channel;
  uint32_t status;
  int result = Failed;
  if (argc < 3) {
    fputs("usage: qv-consumer TARGET PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  channel = CommandAttach((uint32_t)strtoul(argv[1], NULL, 10), unit);
  if (channel == NULL) {
    fprintf(stderr, "qv-consumer: attach failed with %u\n", (unsigned)GetLastError());
    return Failed;
  }
  status = CommandPing(channel, unit);
  if (status != 0) {
    fprintf(stderr, "qv-consumer: ping failed with %u\n", (unsigned)status);
  } else {
    uint32_t exitCode = 0;
    status = CommandRun(channel, unit, argc - 2, (const char* const*)(argv + 2), PrintOutput, 0, &exitCode);
    if (status != 0) {
      fprintf(stderr, "qv-consumer: run failed with %u\n", (unsigned)status);
    } else {
      result = (int)exitCode;
    }
  }
  CloseHandle(channel);
  fflush(stdout);
  return result;
}
