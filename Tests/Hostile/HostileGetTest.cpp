// A get from a guest that lies: the tests' own scripted guest answers the
// runner's get operation with each kind of bad stream. Whatever it sends,
// the local destination stays as it was with nothing of the get beside it,
// the get fails with its outcome, and the message prints no raw control
// byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "LocalFiles.h"
#include "Sha256.h"
#include "TempDir.h"
#include "Win32Standin/Win32Standin.h"
#include "exports/VMCommand.h"
#include "protocol/WireFormat.h"
#include "qv/VMTransfer.h"

namespace {

// Given both to the scripted endpoint and to CommandAttach, so the two must agree for an attach to
// reach the guest.
constexpr std::uint32_t Target = 12;
constexpr std::uint32_t Unit = 3;

// Cases build their H record from this, so a truthful digest can stand beside another lie and a
// wrong one can be made by hashing "12346" in place of "12345".
std::string HashOf(const std::string& bytes) {
  qv::transfer::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.FinishHex();
}

// Frames a record inside the output stream: the escape byte 0x01, the letter m, the text, then the
// newline that ends it. Rec("F 5 644") announces a file of five bytes with octal mode 644. The
// literal works because m is no hex digit; before a letter such as e the string has to be split,
// or the compiler would read a longer hex escape.
std::string Rec(const std::string& text) { return "\x01m" + text + "\n"; }

// What the guest's words become in a message or a notice: escaped, so no
// raw control byte reaches a terminal.
::testing::AssertionResult NoRawControlByte(const std::string& text) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as control bytes. A newline or a tab counts as raw too.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return ::testing::AssertionFailure() << "a raw control byte " << int(c) << " in: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// A guest that answers every run with `texts` (one output message each)
// and then `exitCode`, and ignores kills.
Endpoint::Script Answering(std::vector<std::string> texts, std::uint32_t exitCode) {
  // The lists are captured by value because the script runs after this function has returned.
  return Accepting([texts, exitCode](int fd, const Bytes& message) {
    // The kind is the word at offset 24, so 28 bytes are needed before it can be read. Messages of
    // another kind get no answer, which is how kills are ignored.
    if (message.size() < 28 || WordAt(message, 24) != qv::KindRun) {
      return;
    }
    // One frame for each text lets a case choose where the stream is cut between messages.
    for (const std::string& text : texts) {
      WriteFrame(fd, GuestOutput(text));
    }
    WriteFrame(fd, GuestExit(exitCode));
  });
}

// One case: the texts the guest sends, the exit code that follows them, and the outcome QvGet must
// return for that pair.
struct Lie {
  const char* name;
  std::vector<std::string> texts;
  std::uint32_t exitCode;
  int outcome;
};

TEST(HostileGet, NoLieReachesTheDestination) {
  const std::string five = "12345";
  const std::string goodHash = "H " + HashOf(five);
  // Each case bends one thing in the good sequence of F record, data and H record. A stream that
  // breaks the form is a protocol failure; one that keeps the form but ends short, without its
  // hash or with a wrong one, is an integrity failure. In the case cut across texts neither "123"
  // nor "456" exceeds the announced five bytes, but together they make six, so the count has to
  // run over the whole stream. The twenty-digit size is above 18446744073709551615, the largest
  // 64-bit value.
  const Lie lies[] = {
      {"more bytes than announced", {Rec("F 5 644"), five + "6", Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"more bytes, cut across texts", {Rec("F 5 644"), "123", "456", Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"fewer bytes than announced", {Rec("F 6 644"), five, Rec(goodHash)}, 0, QV_FAILED_INTEGRITY},
      {"data before the file's record", {five, Rec("F 5 644"), Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"data after the hash", {Rec("F 5 644"), "1234", Rec(goodHash), "5"}, 0, QV_FAILED_PROTOCOL},
      {"a wrong hash", {Rec("F 5 644"), five, Rec("H " + HashOf("12346"))}, 0, QV_FAILED_INTEGRITY},
      {"no hash", {Rec("F 5 644"), five}, 0, QV_FAILED_INTEGRITY},
      {"no file record", {Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"nothing at all", {}, 0, QV_FAILED_INTEGRITY},
      {"a size past 64 bits", {Rec("F 99999999999999999999 644"), five, Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"a mode past permission bits", {Rec("F 5 77777"), five, Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"two file records", {Rec("F 5 644"), Rec("F 5 644"), five, Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"standard error data", {Rec("F 5 644"), "\x01" "e" + five, Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"an unknown escape code", {Rec("F 5 644"), "12\x01z345", Rec(goodHash)}, 0, QV_FAILED_PROTOCOL},
      {"an escape cut off at the end", {Rec("F 5 644"), five, Rec(goodHash), "\x01"}, 0, QV_FAILED_PROTOCOL},
      {"a record never ended", {Rec("F 5 644"), five, "\x01mH " + HashOf(five)}, 0, QV_FAILED_PROTOCOL},
      {"a record past its bound", {Rec(std::string(5000, 'F'))}, 0, QV_FAILED_PROTOCOL},
      {"an escape byte in a record", {Rec("F 5 6\x01" "44")}, 0, QV_FAILED_PROTOCOL},
      {"success claimed after an error", {Rec("E path 2 gone")}, 0, QV_FAILED_PROTOCOL},
      {"a failure exit with no error", {Rec("F 5 644"), five, Rec(goodHash)}, 1, QV_FAILED_PROTOCOL},
      {"an error with a made-up kind", {Rec("E made-up 5 what")}, 1, QV_FAILED_PROTOCOL},
  };
  for (const Lie& lie : lies) {
    // A new directory, guest and destination for each case keep one lie's leftovers from hiding or
    // causing another's. The guest is declared after the directory whose path it uses, so it is
    // destroyed first.
    HypervisorDir dir;
    Endpoint guest(dir.path(), Target, Answering(lie.texts, lie.exitCode));
    TempDir local;
    const std::string destination = local.Path() + "/destination";
    // The temporary stream is closed at the end of this statement, so the old content is in the
    // file before the get starts.
    std::ofstream(destination) << "as it was";
    void* handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr) << lie.name;
    QvFailure failure{};
    const int outcome = QvGet(handle, Unit, "/remote", destination.c_str(), nullptr, nullptr, &failure);
    CloseHandle(handle);
    EXPECT_EQ(outcome, lie.outcome) << lie.name << ": " << failure.message;
    // Checked for content and not just for existence: a get that truncated or partly rewrote the
    // file before it failed would show here.
    EXPECT_EQ(ReadFile(destination), "as it was") << lie.name;
    // The exact set of names is compared, so a partial file left under another name fails the case
    // as well.
    EXPECT_EQ(Entries(local.Path()), std::set<std::string>{"destination"}) << lie.name;
  }
}

TEST(HostileGet, TheGuestsWordsArePrintedEscaped) {
  HypervisorDir dir;
  // The error text carries a terminal title sequence (ESC ] 0 ; ... BEL) and a carriage return.
  // The exit code is 1 because an error record followed by exit 0 is itself a protocol failure, as
  // the table above has it, and the message under test would then not be reached.
  Endpoint guest(dir.path(), Target, Answering({Rec("E path 13 \x1b]0;owned\x07 denied\r")}, 1));
  TempDir local;
  void* handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  QvFailure failure{};
  // The caller's own path is hostile too: ESC [ 2 J clears a terminal's screen. The message quotes
  // this path, so it needs the same escaping as the guest's words.
  const std::string remote = "/odd\x1b[2Jname";
  EXPECT_EQ(QvGet(handle, Unit, remote.c_str(), (local.Path() + "/x").c_str(), nullptr, nullptr, &failure),
            QV_FAILED_REMOTE);
  CloseHandle(handle);
  // The number from the E record comes through as a field, so callers need not parse the message
  // for it.
  EXPECT_EQ(failure.guestErrno, 13);
  const std::string message = failure.message;
  EXPECT_TRUE(NoRawControlByte(message));
  // The doubled backslashes make these searches look for the visible characters \x1b, not for the
  // byte. Finding them shows the text was escaped, where the check before would also pass if it
  // had been dropped.
  EXPECT_NE(message.find("'/odd\\x1b[2Jname'"), std::string::npos) << message;
  EXPECT_NE(message.find("\\x1b]0;owned\\x07 denied\\x0d"), std::string::npos) << message;
}

TEST(HostileGet, SetIdBitsFromTheGuestAreDropped) {
  const std::string five = "12345";
  HypervisorDir dir;
  // Octal 6755 is set-user-id (4000) plus set-group-id (2000) plus 755. Unlike 77777 it fits the
  // permission bits, so the get succeeds and only the extra bits are taken away.
  Endpoint guest(dir.path(), Target, Answering({Rec("F 5 6755"), five, Rec("H " + HashOf(five))}, 0));
  TempDir local;
  void* handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  QvFailure failure{};
  const std::string destination = local.Path() + "/tool";
  EXPECT_EQ(QvGet(handle, Unit, "/remote", destination.c_str(), nullptr, nullptr, &failure), QV_OK)
      << failure.message;
  CloseHandle(handle);
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison; a mask of 0777 would let a
  // surviving set-id bit pass unseen.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(destination), five);
}

TEST(HostileGet, AStepAnsweredWithOutputIsRefused) {
  // A put's steps carry no output: a guest that adds some is not believed.
  HypervisorDir dir;
  // The script gives every run the same answer, so the first step of the put already meets the
  // unexpected output, and exit code 0 must not make up for it.
  Endpoint guest(dir.path(), Target, Answering({"surprise"}, 0));
  TempDir local;
  const std::string source = local.Path() + "/source";
  std::ofstream(source) << "bytes";
  void* handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  QvFailure failure{};
  EXPECT_EQ(QvPut(handle, Unit, source.c_str(), "/remote", -1, nullptr, nullptr, &failure), QV_FAILED_PROTOCOL)
      << failure.message;
  CloseHandle(handle);
}

}  // namespace

namespace {

// A guest that answers a list with `listing` and every get with the file
// "12345" of mode 4755, and ignores kills.
Endpoint::Script ListingTree(std::vector<std::string> listing) {
  return Accepting([listing](int fd, const Bytes& message) {
    if (message.size() < 28 || WordAt(message, 24) != qv::KindRun) {
      return;
    }
    // Built from the iterators, so zero bytes in the message's words do not end the string before
    // the command is reached.
    const std::string request(message.begin(), message.end());
    // A run is taken for a list when the byte 0x01 followed by "list" stands anywhere in the
    // request; any other run is answered as a get.
    if (request.find("\x01list") != std::string::npos) {
      for (const std::string& text : listing) {
        WriteFrame(fd, GuestOutput(text));
      }
    } else {
      // Record, data and hash travel in one text here, where Answering sends them apart, so the
      // host also has to find the borders between them inside a single message.
      WriteFrame(fd, GuestOutput(Rec("F 5 4755") + "12345" + Rec("H " + HashOf("12345"))));
    }
    WriteFrame(fd, GuestExit(0));
  });
}

// Has no outcome of its own, because a protocol failure is expected for all the listings in the
// table.
struct TreeLie {
  const char* name;
  std::vector<std::string> listing;
};

TEST(HostileTreeGet, NoListingReachesOutsideTheTree) {
  const std::string root = Rec("D 755 .");
  // Entries read as kind, mode and name, or for a link as name and target. Names are
  // percent-encoded, so ..%2Foutside%2Fx becomes ../outside/x and a check made before decoding
  // would miss it. Links need their own cases: after "L a ../outside", writing a/x would land in
  // the outside directory although the name itself never climbs. Several lies come after valid
  // entries, so the listing has to be judged whole before the first directory is made.
  const TreeLie lies[] = {
      {"an absolute name", {root, Rec("R 644 /outside/x")}},
      {"a name that climbs", {root, Rec("R 644 ../outside/x")}},
      {"a name that climbs inside", {root, Rec("D 755 a"), Rec("R 644 a/../../outside/x")}},
      {"a directory named ..", {root, Rec("D 755 ..")}},
      {"a name of .", {root, Rec("R 644 .")}},
      {"a slash in disguise", {root, Rec("R 644 ..%2Foutside%2Fx")}},
      {"an empty part", {root, Rec("D 755 a"), Rec("R 644 a//x")}},
      {"a trailing slash", {root, Rec("R 644 x/")}},
      {"a NUL in a name", {root, Rec("R 644 x%00y")}},
      {"a cut escape in a name", {root, Rec("R 644 x%4")}},
      {"a bad escape in a name", {root, Rec("R 644 x%zz")}},
      {"a file under a link", {root, Rec("L a ../outside"), Rec("R 644 a/x")}},
      {"a directory over a link", {root, Rec("L a ../outside"), Rec("D 755 a"), Rec("R 644 a/x")}},
      {"a file over a link", {root, Rec("L x ../outside/x"), Rec("R 644 x")}},
      {"a file under a file", {root, Rec("R 644 a"), Rec("R 644 a/x")}},
      {"a parent listed after its child", {root, Rec("R 644 a/x"), Rec("D 755 a")}},
      {"a name twice", {root, Rec("R 644 x"), Rec("R 644 x")}},
      {"no root first", {Rec("R 644 x"), root}},
      {"two roots", {root, root}},
      {"a root that is a file", {Rec("R 644 .")}},
      {"nothing at all", {}},
      {"a mode past permission bits", {root, Rec("R 77777 x")}},
      {"an unknown kind", {root, Rec("Z 644 x")}},
      {"a record with three words", {root, Rec("R 644 x y")}},
      {"a link with no target", {root, Rec("L x ")}},
      {"data in a listing", {root, "12345", Rec("R 644 x")}},
      {"entries after an error", {root, Rec("E path 2 gone"), Rec("R 644 x")}},
  };
  for (const TreeLie& lie : lies) {
    HypervisorDir dir;
    Endpoint guest(dir.path(), Target, ListingTree(lie.listing));
    TempDir scratch;
    // Made beside the tree's destination, so that ../outside/x seen from the root points at a real
    // directory and an escaping write would succeed and be noticed.
    const std::string outside = scratch.Path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    const std::string local = scratch.Path() + "/local";
    void* handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr) << lie.name;
    QvFailure failure{};
    const int outcome = QvGetTree(handle, Unit, "/remote", local.c_str(), nullptr, nullptr, nullptr, &failure);
    CloseHandle(handle);
    EXPECT_EQ(outcome, QV_FAILED_PROTOCOL) << lie.name << ": " << failure.message;
    // Nothing is made, not even the tree's own directory.
    EXPECT_EQ(Entries(scratch.Path()), std::set<std::string>{"outside"}) << lie.name;
    EXPECT_TRUE(Entries(outside).empty()) << lie.name;
    EXPECT_TRUE(NoRawControlByte(failure.message)) << lie.name;
  }
}

// The context is the vector handed to QvGetTree next to this function. Each line is copied into a
// string, so the pointer need not stay valid after the call.
void Collect(void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); }

TEST(HostileTreeGet, AnHonestLookingTreeIsMadeAndItsNamesPrintedEscaped) {
  HypervisorDir dir;
  Endpoint guest(dir.path(), Target,
                 ListingTree({Rec("D 700 ."), Rec("D 755 sub"), Rec("R 755 sub/tool"), Rec("L up ../../etc"),
                              Rec("S fifo\x1b sub/%1B]0;owned%07"), Rec("R 600 ctl%0Aname")}));
  TempDir scratch;
  const std::string local = scratch.Path() + "/local";
  void* handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> notices;
  QvFailure failure{};
  // The encoded newline in ctl%0Aname has to be sent that way, since a raw one would end the
  // record. Decoded, it is a legal file name and is kept as it is on disk; only printed text is
  // escaped.
  ASSERT_EQ(QvGetTree(handle, Unit, "/remote", local.c_str(), nullptr, Collect, &notices, &failure), QV_OK)
      << failure.message;
  CloseHandle(handle);
  EXPECT_EQ(ReadFile(local + "/sub/tool"), "12345");
  struct stat info {};
  ASSERT_EQ(::stat((local + "/sub/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits from the guest are dropped";
  // The root's mode comes from the "D 700 ." record, so the guest's entry for the tree itself is
  // applied and not just those below it.
  ASSERT_EQ(::stat(local.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(local + "/ctl\nname"), "12345");
  // A link is made as a link, never followed.
  char target[64] = {};
  // readlink writes no terminating zero. The zeroed buffer and the size less one leave one in
  // place for the string comparison.
  ASSERT_GT(::readlink((local + "/up").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../../etc");
  EXPECT_EQ(Entries(local), (std::set<std::string>{"sub", "up", "ctl\nname"}));
  // Only the S entry gives a notice. Its kind and its name both carry control bytes, the first
  // sent raw and the second percent-encoded, and both must come out escaped.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(NoRawControlByte(notices[0]));
  EXPECT_NE(notices[0].find("sub/\\x1b]0;owned\\x07' (fifo\\x1b)"), std::string::npos) << notices[0];
}

}  // namespace
