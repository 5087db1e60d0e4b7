// put -r and get -r through the host's C interface and a real runner: a
// tree comes back as it went (files with their bytes and modes, empty and
// read-only directories, links as links, odd names), anything else is
// skipped with a line naming it, and a tree copy never passes through a
// link that is already where it writes.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "TransferFixture.h"

namespace {

using TreeCopy = TransferFixture;

// Each entry under `root` by its relative name: kind, mode and bytes or
// target, so that two trees compare whole.
void Describe(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
  for (const std::string& name : Entries(root + "/" + relative)) {
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + entry;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
    if (S_ISDIR(info.st_mode)) {
      out[entry] = std::string("dir ") + mode;
      Describe(root, entry, out);
    } else if (S_ISREG(info.st_mode)) {
      out[entry] = std::string("file ") + mode + " " + ReadFile(path);
    } else if (S_ISLNK(info.st_mode)) {
      std::string target(4096, '\0');
      target.resize(static_cast<std::size_t>(::readlink(path.c_str(), target.data(), target.size())));
      out[entry] = "link " + target;
    } else {
      out[entry] = "other";
    }
  }
}

std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  Describe(root, "", tree);
  return tree;
}

void Collect(void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); }

// A tree with each kind a copy keeps, names a record could not carry raw,
// and a FIFO (skipped).
void MakeTree(const std::string& root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  WriteFile(root + "/plain", "plain bytes", 0644);
  WriteFile(root + "/tool", RandomBytes(20000, 7), 0755);
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
  WriteFile(root + "/a/b/deep", RandomBytes(9000, 8), 0600);
  WriteFile(root + "/odd name%20\n\x1b[1m", "odd", 0640);
  ASSERT_EQ(::symlink("a/b/deep", (root + "/to-deep").c_str()), 0);
  ASSERT_EQ(::symlink("/no/such/place", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/locked").c_str(), 0755), 0);
  WriteFile(root + "/locked/inside", "kept", 0444);
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0555), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
}

TEST_F(TreeCopy, ATreeComesBackAsItWent) {
  ASSERT_NO_FATAL_FAILURE(MakeTree(Scratch("source")));
  std::map<std::string, std::string> expected = TreeOf(Scratch("source"));
  ASSERT_EQ(expected.erase("pipe"), 1u);
  std::vector<std::string> notices;
  QvFailure failure{};
  ASSERT_EQ(QvPutTree(handle, Unit, Scratch("source").c_str(), Scratch("remote").c_str(), nullptr, Collect, &notices,
                      &failure),
            QV_OK)
      << failure.message;
  EXPECT_EQ(TreeOf(Scratch("remote")), expected);
  EXPECT_EQ(ModeOf(Scratch("remote")), 0755u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("pipe' (fifo)"), std::string::npos) << notices[0];

  // The guest's side has a FIFO of its own to skip.
  ASSERT_EQ(::mkfifo(Scratch("remote/a/fifo").c_str(), 0644), 0);
  notices.clear();
  ASSERT_EQ(QvGetTree(handle, Unit, Scratch("remote").c_str(), Scratch("back").c_str(), nullptr, Collect, &notices,
                      &failure),
            QV_OK)
      << failure.message;
  EXPECT_EQ(TreeOf(Scratch("back")), expected);
  EXPECT_EQ(ModeOf(Scratch("back")), 0755u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("a/fifo' (fifo)"), std::string::npos) << notices[0];
  for (const char* root : {"remote", "back"}) {
    ::chmod(Scratch(std::string(root) + "/locked").c_str(), 0755);
  }
  ::chmod(Scratch("source/locked").c_str(), 0755);
}

TEST_F(TreeCopy, ACopyIntoAnExistingTreeMergesAndReplacesFiles) {
  ASSERT_EQ(::mkdir(Scratch("remote").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Scratch("remote/sub").c_str(), 0755), 0);
  WriteFile(Scratch("remote/sub/file"), "new", 0644);
  ASSERT_EQ(::mkdir(Scratch("local").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Scratch("local/sub").c_str(), 0700), 0);
  WriteFile(Scratch("local/sub/file"), "old", 0600);
  WriteFile(Scratch("local/mine"), "mine", 0600);
  QvFailure failure{};
  ASSERT_EQ(QvGetTree(handle, Unit, Scratch("remote").c_str(), Scratch("local").c_str(), nullptr, nullptr, nullptr,
                      &failure),
            QV_OK)
      << failure.message;
  EXPECT_EQ(ReadFile(Scratch("local/sub/file")), "new");
  EXPECT_EQ(ReadFile(Scratch("local/mine")), "mine");
}

TEST_F(TreeCopy, ALinkAlreadyInTheWayIsNeverFollowed) {
  // The local tree has a link where the guest's tree has a directory: the
  // copy fails there, and nothing reaches where the link points.
  ASSERT_EQ(::mkdir(Scratch("remote").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Scratch("remote/sub").c_str(), 0755), 0);
  WriteFile(Scratch("remote/sub/file"), "bytes", 0644);
  ASSERT_EQ(::mkdir(Scratch("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Scratch("local").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Scratch("elsewhere").c_str(), Scratch("local/sub").c_str()), 0);
  QvFailure failure{};
  EXPECT_EQ(QvGetTree(handle, Unit, Scratch("remote").c_str(), Scratch("local").c_str(), nullptr, nullptr, nullptr,
                      &failure),
            QV_FAILED_LOCAL)
      << failure.message;
  EXPECT_TRUE(Entries(Scratch("elsewhere")).empty());
}

TEST_F(TreeCopy, ErrorsNameThePathAndTheReason) {
  WriteFile(Scratch("file"), "not a directory");
  const struct {
    const char* name;
    bool get;
    std::string from;
    int outcome;
    const char* reason;
  } cases[] = {
      {"get of a remote file", true, Scratch("file"), QV_FAILED_REMOTE, "Not a directory"},
      {"get of nothing", true, Scratch("missing"), QV_FAILED_REMOTE, "No such file or directory"},
      {"put of a local file", false, Scratch("file"), QV_FAILED_LOCAL, "Not a directory"},
      {"put of nothing", false, Scratch("missing"), QV_FAILED_LOCAL, "No such file or directory"},
  };
  for (const auto& c : cases) {
    QvFailure failure{};
    const std::string to = Scratch("to");
    const int outcome = c.get ? QvGetTree(handle, Unit, c.from.c_str(), to.c_str(), nullptr, nullptr, nullptr, &failure)
                              : QvPutTree(handle, Unit, c.from.c_str(), to.c_str(), nullptr, nullptr, nullptr, &failure);
    EXPECT_EQ(outcome, c.outcome) << c.name << ": " << failure.message;
    EXPECT_NE(std::string(failure.message).find(c.reason), std::string::npos) << c.name << ": " << failure.message;
    EXPECT_NE(std::string(failure.message).find(c.from), std::string::npos) << c.name << ": " << failure.message;
    EXPECT_EQ(Entries(scratch.Path()), std::set<std::string>{"file"}) << c.name;
  }
}

}  // namespace
