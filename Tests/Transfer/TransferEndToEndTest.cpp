// put, get and runs with options through the host's C interface and a real
// runner: bytes and modes arrive exactly, a failed transfer leaves the
// destination as it was with nothing of its own beside it, and every error
// names its path and the reason.
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "TransferFixture.h"

namespace {

using PutAndGet = TransferFixture;

TEST_F(PutAndGet, BytesAndModesArriveExactly) {
  // About the edges of one request's room and the host's reads.
  const struct {
    std::size_t size;
    mode_t mode;
  } cases[] = {{0, 0600}, {1, 0644}, {8100, 0755}, {8200, 0640}, {100000, 0700}, {(3u << 20) + 17, 0604}};
  for (const auto& c : cases) {
    const std::string bytes = RandomBytes(c.size, static_cast<unsigned>(c.size));
    WriteFile(Scratch("local"), bytes, c.mode);
    QvFailure failure{};
    ASSERT_EQ(QvPut(handle, Unit, Scratch("local").c_str(), Scratch("remote").c_str(), -1, nullptr, nullptr, &failure),
              QV_OK)
        << failure.message;
    EXPECT_EQ(ReadFile(Scratch("remote")), bytes) << c.size << " bytes put";
    EXPECT_EQ(ModeOf(Scratch("remote")), c.mode) << c.size << " bytes put";
    ASSERT_EQ(QvGet(handle, Unit, Scratch("remote").c_str(), Scratch("back").c_str(), nullptr, nullptr, &failure),
              QV_OK)
        << failure.message;
    EXPECT_EQ(ReadFile(Scratch("back")), bytes) << c.size << " bytes got";
    EXPECT_EQ(ModeOf(Scratch("back")), c.mode) << c.size << " bytes got";
  }
  EXPECT_EQ(Entries(scratch.Path()), (std::set<std::string>{"local", "remote", "back"}));
}

TEST_F(PutAndGet, AGivenModeWinsAndReplacesTheDestination) {
  WriteFile(Scratch("remote"), "old", 0600);
  WriteFile(Scratch("local"), "new", 0600);
  QvFailure failure{};
  ASSERT_EQ(QvPut(handle, Unit, Scratch("local").c_str(), Scratch("remote").c_str(), 0751, nullptr, nullptr, &failure),
            QV_OK)
      << failure.message;
  EXPECT_EQ(ReadFile(Scratch("remote")), "new");
  EXPECT_EQ(ModeOf(Scratch("remote")), 0751u);
}

TEST_F(PutAndGet, ADeviceOrPipeDestinationIsWrittenIntoNotReplaced) {
  WriteFile(Scratch("file"), "bytes for a device");
  QvFailure failure{};
  ASSERT_EQ(QvGet(handle, Unit, Scratch("file").c_str(), "/dev/null", nullptr, nullptr, &failure), QV_OK)
      << failure.message;
  ASSERT_EQ(QvPut(handle, Unit, Scratch("file").c_str(), "/dev/null", -1, nullptr, nullptr, &failure), QV_OK)
      << failure.message;
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "/dev/null was replaced";
  ASSERT_EQ(::mkfifo(Scratch("fifo").c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = ReadFile(Scratch("fifo")); });
  EXPECT_EQ(QvGet(handle, Unit, Scratch("file").c_str(), Scratch("fifo").c_str(), nullptr, nullptr, &failure), QV_OK)
      << failure.message;
  reader.join();
  EXPECT_EQ(read, "bytes for a device");
  ASSERT_EQ(::stat(Scratch("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

struct ErrorCase {
  const char* name;
  bool put;
  std::string from;
  std::string to;
  int outcome;
  int guestErrno;
  std::string mentions;  // the path the message names
  const char* reason;
};

TEST_F(PutAndGet, ErrorsNameThePathAndTheReason) {
  WriteFile(Scratch("file"), "x");
  // Several of the get's write buffers: its writes fail while more comes.
  // More than the runner holds before it writes, too: a put's write fails
  // after that step was answered, and a later step says so.
  WriteFile(Scratch("large"), std::string(std::size_t{3} << 20, 'y'));
  ::mkdir(Scratch("dir").c_str(), 0700);
  const ErrorCase cases[] = {
      {"put onto a full device", true, Scratch("file"), "/dev/full", QV_FAILED_REMOTE, ENOSPC, "/dev/full",
       "No space left on device"},
      {"put of many batches onto a full device", true, Scratch("large"), "/dev/full", QV_FAILED_REMOTE, ENOSPC,
       "/dev/full", "No space left on device"},
      {"put into a missing directory", true, Scratch("file"), Scratch("none/x"), QV_FAILED_REMOTE, ENOENT,
       Scratch("none/x"), "No such file or directory"},
      {"put onto a directory", true, Scratch("file"), Scratch("dir"), QV_FAILED_REMOTE, EISDIR, Scratch("dir"),
       "Is a directory"},
      {"put of a missing local file", true, Scratch("none"), Scratch("x"), QV_FAILED_LOCAL, 0, Scratch("none"),
       "No such file or directory"},
      {"put of a local directory", true, Scratch("dir"), Scratch("x"), QV_FAILED_LOCAL, 0, Scratch("dir"),
       "Is a directory"},
      {"get of a missing file", false, Scratch("none"), Scratch("x"), QV_FAILED_REMOTE, ENOENT, Scratch("none"),
       "No such file or directory"},
      {"get of a directory", false, Scratch("dir"), Scratch("x"), QV_FAILED_REMOTE, EISDIR, Scratch("dir"),
       "Is a directory"},
      {"get of a device", false, "/dev/null", Scratch("x"), QV_FAILED_REMOTE, EINVAL, "/dev/null",
       "not a regular file"},
      {"get into a missing local directory", false, Scratch("file"), Scratch("none/x"), QV_FAILED_LOCAL, 0,
       Scratch("none/x"), "No such file or directory"},
      {"get onto a local directory", false, Scratch("file"), Scratch("dir"), QV_FAILED_LOCAL, 0, Scratch("dir"),
       "Is a directory"},
      {"get of a small file into a full device", false, Scratch("file"), "/dev/full", QV_FAILED_LOCAL, 0,
       "/dev/full", "No space left on device"},
      {"get of a large file into a full device", false, Scratch("large"), "/dev/full", QV_FAILED_LOCAL, 0,
       "/dev/full", "No space left on device"},
  };
  for (const ErrorCase& c : cases) {
    QvFailure failure{};
    const int outcome =
        c.put ? QvPut(handle, Unit, c.from.c_str(), c.to.c_str(), -1, nullptr, nullptr, &failure)
              : QvGet(handle, Unit, c.from.c_str(), c.to.c_str(), nullptr, nullptr, &failure);
    EXPECT_EQ(outcome, c.outcome) << c.name << ": " << failure.message;
    EXPECT_EQ(failure.outcome, c.outcome) << c.name;
    EXPECT_EQ(failure.guestErrno, c.guestErrno) << c.name;
    EXPECT_NE(std::strstr(failure.message, ("'" + c.mentions + "'").c_str()), nullptr) << c.name << ": " << failure.message;
    EXPECT_NE(std::strstr(failure.message, c.reason), nullptr) << c.name << ": " << failure.message;
  }
  EXPECT_EQ(Entries(scratch.Path()), (std::set<std::string>{"file", "large", "dir"})) << "a failed transfer left a file";
  // The channel serves on after every failure.
  EXPECT_EQ(CommandPing(handle, Unit), 0u);
}

// Each way of ending a transfer early leaves the old destination and
// nothing else: the caller's stop, a kill of its unit, the link's end.
struct Interruption {
  const char* name;
  bool put;
  enum { Cancel, Kill, CloseLink } how;
};

struct StopAfterFirst {
  void* handle;
  std::uint32_t unit;
  int how;
  bool done = false;
};

int StopIt(void* context, std::uint64_t, std::uint64_t) {
  auto* stop = static_cast<StopAfterFirst*>(context);
  if (stop->done) {
    return 0;
  }
  stop->done = true;
  if (stop->how == Interruption::Cancel) {
    return 1;
  }
  if (stop->how == Interruption::Kill) {
    CommandKill(stop->handle, stop->unit);
  }
  return 0;
}

TEST_F(PutAndGet, AnInterruptedTransferLeavesTheDestinationAsItWas) {
  const Interruption cases[] = {
      {"put cancelled", true, Interruption::Cancel},
      {"put killed", true, Interruption::Kill},
      {"get cancelled", false, Interruption::Cancel},
      {"get killed", false, Interruption::Kill},
  };
  const std::string big = RandomBytes(24u << 20, 3);
  for (const Interruption& c : cases) {
    WriteFile(Scratch("source"), big);
    WriteFile(Scratch("destination"), "as it was", 0600);
    StopAfterFirst stop{handle, Unit, c.how};
    QvFailure failure{};
    const int outcome = c.put ? QvPut(handle, Unit, Scratch("source").c_str(), Scratch("destination").c_str(), -1,
                                      StopIt, &stop, &failure)
                              : QvGet(handle, Unit, Scratch("source").c_str(), Scratch("destination").c_str(),
                                      StopIt, &stop, &failure);
    EXPECT_NE(outcome, QV_OK) << c.name;
    EXPECT_TRUE(stop.done) << c.name << ": no progress was told";
    EXPECT_EQ(ReadFile(Scratch("destination")), "as it was") << c.name;
    EXPECT_EQ(ModeOf(Scratch("destination")), 0600u) << c.name;
    EXPECT_EQ(Entries(scratch.Path()), (std::set<std::string>{"source", "destination"})) << c.name;
    EXPECT_EQ(CommandPing(handle, Unit), 0u) << c.name;
  }
}

TEST_F(PutAndGet, ALinkThatEndsMidPutLeavesNothingBehind) {
  WriteFile(Scratch("destination"), "as it was");
  // Open and some data, by hand, then the handle closes: the runner's
  // session ends and forgets the transfer.
  const std::string destination = Scratch("destination");
  const char* open[] = {("\x01" "open"), "7", destination.c_str(), "644"};
  std::uint32_t exitCode = 99;
  ASSERT_EQ(CommandRun(handle, Unit, 4, open, nullptr, 0, &exitCode), 0u);
  ASSERT_EQ(exitCode, 0u);
  const char* data[] = {("\x01" "data"), "7", "some bytes"};
  ASSERT_EQ(CommandRun(handle, Unit, 3, data, nullptr, 0, &exitCode), 0u);
  ASSERT_EQ(exitCode, 0u);
  CloseHandle(handle);
  handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CommandPing(handle, Unit), 0u);
  EXPECT_EQ(ReadFile(Scratch("destination")), "as it was");
  EXPECT_EQ(Entries(scratch.Path()), (std::set<std::string>{"destination"}));
  // The number is free again on the new link: nothing of the old is held.
  const char* commit[] = {("\x01" "commit"), "7", "10",
                          "0000000000000000000000000000000000000000000000000000000000000000"};
  ASSERT_EQ(CommandRun(handle, Unit, 4, commit, nullptr, 0, &exitCode), 0u);
  EXPECT_EQ(exitCode, 1u);
}

}  // namespace
