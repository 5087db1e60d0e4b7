// Runs with options through the host's C interface and a real runner:
// each option applied by the runner itself, standard input handed over
// whole, a binary run's two streams apart and byte for byte, and every
// refused option a clear error with nothing run.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "TransferFixture.h"

namespace {

using RunOptions = TransferFixture;

struct Ran {
  int outcome = -1;
  std::uint32_t exitCode = 0xC0FFEE;
  Captured output;
  QvFailure failure{};
};

Ran RunWith(void* handle, const std::vector<const char*>& argv, const QvRunOptions* options) {
  Ran ran;
  ran.outcome = QvRun(handle, TransferFixture::Unit, static_cast<int>(argv.size()), argv.data(), options, Capture,
                      &ran.output, &ran.exitCode, &ran.failure);
  return ran;
}

TEST_F(RunOptions, EachOptionIsApplied) {
  const char* env[] = {"QV_ONE=1", "QV_TWO=two words", "QV_ONE=again"};
  QvRunOptions withEnv{};
  withEnv.env = env;
  withEnv.envCount = 3;
  QvRunOptions withCwd{};
  withCwd.cwd = "/usr";
  QvRunOptions withUser{};
  withUser.user = "65534";
  QvRunOptions withUserName{};
  withUserName.user = "root";
  const std::string input = "first line\nsecond\n";
  QvRunOptions withStdin{};
  withStdin.useStdin = 1;
  withStdin.stdinBytes = input.data();
  withStdin.stdinCount = input.size();
  QvRunOptions emptyStdin{};
  emptyStdin.useStdin = 1;
  const struct {
    const char* name;
    QvRunOptions* options;
    std::vector<const char*> argv;
    std::string text;
  } cases[] = {
      // printenv takes the first of a name: one entry per name must be left.
      {"env, a later one of a name winning", &withEnv, {"printenv", "QV_ONE", "QV_TWO"}, "again\ntwo words\n"},
      {"cwd", &withCwd, {"pwd"}, "/usr\n"},
      {"user by number, with its home", &withUser, {"sh", "-c", "id -u; id -g"}, "65534\n65534\n"},
      {"user by name", &withUserName, {"sh", "-c", "id -un; echo $HOME; echo $USER"}, "root\n/root\nroot\n"},
      {"stdin", &withStdin, {"tr", "a-z", "A-Z"}, "FIRST LINE\nSECOND\n"},
      {"empty stdin", &emptyStdin, {"wc", "-c"}, "0\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = RunWith(handle, c.argv, c.options);
    ASSERT_EQ(ran.outcome, QV_OK) << c.name << ": " << ran.failure.message;
    EXPECT_EQ(ran.exitCode, 0u) << c.name;
    EXPECT_EQ(ran.output.text, c.text) << c.name;
  }
  // Nothing of a run's options stays for the next plain run.
  const Ran plain = RunWith(handle, {"sh", "-c", "pwd; echo \"[$QV_ONE]\"; id -u"}, nullptr);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(plain.output.text, std::string(cwd) + "\n[]\n0\n");
}

TEST_F(RunOptions, BinaryKeepsTheStreamsApartByteForByte) {
  const std::string bytes = RandomBytes(300000, 11);
  WriteFile(Scratch("bytes"), bytes);
  QvRunOptions binary{};
  binary.binary = 1;
  const std::string script = "cat '" + Scratch("bytes") + "'; printf 'err\\0or' >&2; exit 7";
  const Ran ran = RunWith(handle, {"sh", "-c", script.c_str()}, &binary);
  ASSERT_EQ(ran.outcome, QV_OK) << ran.failure.message;
  EXPECT_EQ(ran.exitCode, 7u);
  EXPECT_EQ(ran.output.out, bytes);
  EXPECT_EQ(ran.output.err, std::string("err\0or", 6));
  EXPECT_EQ(ran.output.text, "");

  // Standard input comes back exactly through cat.
  binary.useStdin = 1;
  binary.stdinBytes = bytes.data();
  binary.stdinCount = bytes.size();
  const Ran echoed = RunWith(handle, {"cat"}, &binary);
  ASSERT_EQ(echoed.outcome, QV_OK) << echoed.failure.message;
  EXPECT_EQ(echoed.output.out, bytes);

  // A program that cannot start says so on standard error, as a shell would.
  binary.useStdin = 0;
  const Ran missing = RunWith(handle, {"no-such-program-anywhere"}, &binary);
  ASSERT_EQ(missing.outcome, QV_OK) << missing.failure.message;
  EXPECT_EQ(missing.exitCode, 127u);
  EXPECT_NE(missing.output.err.find("No such file or directory"), std::string::npos) << missing.output.err;
}

TEST_F(RunOptions, RefusedOptionsRunNothingAndSayWhy) {
  const std::string marker = Scratch("ran");
  const std::string script = "touch '" + marker + "'";
  QvRunOptions noDir{};
  noDir.cwd = "/no/such/dir";
  QvRunOptions fileAsDir{};
  fileAsDir.cwd = "/etc/passwd";
  QvRunOptions noUser{};
  noUser.user = "no-such-user-anywhere";
  const char* badEnv[] = {"=value"};
  QvRunOptions emptyName{};
  emptyName.env = badEnv;
  emptyName.envCount = 1;
  const char* noEquals[] = {"JUSTANAME"};
  QvRunOptions notAssignment{};
  notAssignment.env = noEquals;
  notAssignment.envCount = 1;
  QvRunOptions tooMuchInput{};
  tooMuchInput.useStdin = 1;
  tooMuchInput.stdinCount = (64u << 20) + 1;
  std::string huge(1, 'x');
  tooMuchInput.stdinBytes = huge.data();
  const struct {
    const char* name;
    QvRunOptions* options;
    int outcome;
    const char* mentions;
  } cases[] = {
      {"missing directory", &noDir, QV_FAILED_OPTION, "'/no/such/dir' in the guest: No such file or directory"},
      {"a file as directory", &fileAsDir, QV_FAILED_OPTION, "'/etc/passwd' in the guest: Not a directory"},
      {"unknown user", &noUser, QV_FAILED_OPTION, "'no-such-user-anywhere' in the guest: no such user"},
      {"empty variable name", &emptyName, QV_FAILED_OPTION, "not NAME=VALUE"},
      {"no equals sign", &notAssignment, QV_FAILED_OPTION, "not NAME=VALUE"},
      {"input past the runner's bound", &tooMuchInput, QV_FAILED_LIMIT, "more than the guest runner takes"},
  };
  for (const auto& c : cases) {
    const Ran ran = RunWith(handle, {"sh", "-c", script.c_str()}, c.options);
    EXPECT_EQ(ran.outcome, c.outcome) << c.name << ": " << ran.failure.message;
    EXPECT_NE(std::strstr(ran.failure.message, c.mentions), nullptr) << c.name << ": " << ran.failure.message;
    EXPECT_EQ(ran.exitCode, 0xC0FFEEu) << c.name << ": an exit code was stored";
    EXPECT_EQ(::access(marker.c_str(), F_OK), -1) << c.name << ": the command ran";
  }
}

TEST_F(RunOptions, AReservedProgramNameIsNeverRun) {
  for (const char* program : {"\x01" "get", "\x01" "run", "\x01"}) {
    const Ran ran = RunWith(handle, {program, "/etc/passwd"}, nullptr);
    EXPECT_EQ(ran.outcome, QV_FAILED_USAGE) << ran.failure.message;
    EXPECT_NE(std::strstr(ran.failure.message, "0x01"), nullptr) << ran.failure.message;
    EXPECT_EQ(ran.output.text, "");
    EXPECT_EQ(QvIsReservedProgram(program), 1);
  }
  EXPECT_EQ(QvIsReservedProgram("get"), 0);
}

}  // namespace
