/* qv-transfer-consumer TARGET NAME=VALUE PROGRAM [ARG...]: runs PROGRAM in
 * the guest of TARGET with NAME=VALUE in its environment, through the
 * installed transfer library, prints its output and exits with its exit
 * code; 125 and a line on standard error when it fails.
 *
 * C99, the installed headers first and all it includes of ours, so they are
 * proven to need nothing before them and to declare all a caller uses. */
#include <qv/VMCommand.h>
#include <qv/VMTransfer.h>

#include <stdio.h>
#include <stdlib.h>

enum { Failed = 125 };

static void PrintOutput(void* context, int stream, const char* bytes, size_t count) {
  (void)context;
  fwrite(bytes, 1, count, stream == 2 ? stderr : stdout);
}

int main(int argc, char** argv) {
  const uint32_t unit = 1;
  const char* env[1];
  QvRunOptions options = {0};
  QvFailure failure = {0};
  uint32_t exitCode = 0;
  void* channel;
  int result = Failed;
  if (argc < 4) {
    fputs("usage: qv-transfer-consumer TARGET NAME=VALUE PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  if (QvIsReservedProgram(argv[3])) {
    fputs("qv-transfer-consumer: a reserved program name\n", stderr);
    return 2;
  }
  channel = CommandAttach((uint32_t)strtoul(argv[1], NULL, 10), unit);
  if (channel == NULL) {
    fprintf(stderr, "qv-transfer-consumer: attach failed with %u\n", (unsigned)GetLastError());
    return Failed;
  }
  env[0] = argv[2];
  options.env = env;
  options.envCount = 1;
  if (QvRun(channel, unit, argc - 3, (const char* const*)(argv + 3), &options, PrintOutput, NULL, &exitCode,
            &failure) == QV_OK) {
    result = (int)exitCode;
  } else {
    fprintf(stderr, "qv-transfer-consumer: %s\n", failure.message);
  }
  CloseHandle(channel);
  fflush(stdout);
  return result;
}
