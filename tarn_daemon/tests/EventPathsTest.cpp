/*
 * Checks the helpers that turn event data into path text, and those that tell protected names,
 * procfs targets and directories apart from ordinary ones. The link tests create real links in a
 * temporary tree but pass the helpers event files whose mode the test picks, so a path can be a
 * link on disk and a plain file in the event. The other tests compare tables of inputs with their
 * results, or search small trees.
 */
#include "EventPaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "ProtectedPaths.h"
#include "es/FakeEventSource.h"

namespace tarn::daemon {
namespace {

namespace es = platform::es;
namespace fs = std::filesystem;

// Owns a directory under /tmp for the length of one test. The destructor also runs after a failed
// ASSERT, which merely returns from the test body.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarn-paths-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~TempTree() {
    // With an error code remove_all does not throw on a file system error; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(EventPaths, JoinsAndLastComponents) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  // Exactly one slash joins the parts, and an empty part adds none: "/tmp/" with "" loses its
  // slash, while "/" stays.
  const Case joins[] = {
      {"/tmp", "x", "/tmp/x"},  {"/tmp/", "x", "/tmp/x"}, {"/", "x", "/x"},
      {"/tmp", "", "/tmp"},     {"/tmp/", "", "/tmp"},    {"", "x", "x"},
      {"/a//b", "c", "/a/b/c"}, {"/", "", "/"},           {"<unknown>", "s", "<unknown>/s"},
  };
  for (const Case& c : joins) EXPECT_EQ(appendPathComponent(c.dir, c.name), c.joined) << c.dir;

  const std::pair<const char*, const char*> names[] = {
      {"/usr/bin/git", "git"},    {"/tmp/", "tmp"}, {"scratch///", "scratch"}, {"/", "/"},
      {"<unknown>", "<unknown>"}, {"", ""},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(lastPathComponent(path), name) << path;

  EXPECT_EQ(processPath(es::FakeProcess{.pid = 1, .path = ""}.process()), "<unknown>");
  // The byte 0xff never occurs in UTF-8, so it becomes the replacement character U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_EQ(processPath(es::FakeProcess{.pid = 1, .path = "/bin/a\xff"}.process()),
            "/bin/a\xEF\xBF\xBD");
  // The length of 5 keeps the NUL inside the string; the text ends before it.
  EXPECT_EQ(nameText(std::string("ab\0cd", 5)), "ab");
}

TEST(EventPaths, SymbolicLinksResolveAndKeepTheirOwnPath) {
  TempTree tree;
  std::ofstream(tree.root() / "target") << "x";
  fs::create_symlink(tree.root() / "target", tree.root() / "link");
  fs::create_symlink(tree.root() / "absent", tree.root() / "dangling");
  // A link to itself: following it fails with ELOOP instead of reaching a file.
  fs::create_symlink(tree.root() / "loop", tree.root() / "loop");
  const std::string link = (tree.root() / "link").string();

  EXPECT_EQ(resolvedPath(nullptr).path, "<unknown>");
  EXPECT_EQ(resolvedPath(es::makeFile("")).path, "<unknown>");
  // Only a file whose status says it is a link is resolved.
  const EventFilePath plain = resolvedPath(es::makeFile(link, S_IFREG));
  EXPECT_EQ(plain.path, link);
  EXPECT_FALSE(plain.linkPath);
  const EventFilePath resolved = resolvedPath(es::makeFile(link, S_IFLNK));
  EXPECT_EQ(resolved.path, (tree.root() / "target").string());
  EXPECT_EQ(resolved.linkPath, link);
  // Removing a link acts on the link only: nothing is resolved.
  const EventFilePath own = ownPath(es::makeFile(link, S_IFLNK));
  EXPECT_EQ(own.path, link);
  EXPECT_EQ(own.linkPath, link);
  EXPECT_FALSE(ownPath(es::makeFile(link, S_IFREG)).linkPath);
  // Where resolution fails, the link's own path is kept and linkPath stays empty, unlike ownPath
  // above, which sets it.
  for (const char* unresolvable : {"dangling", "loop"}) {
    const std::string own = (tree.root() / unresolvable).string();
    const EventFilePath kept = resolvedPath(es::makeFile(own, S_IFLNK));
    EXPECT_EQ(kept.path, own);
    EXPECT_FALSE(kept.linkPath);
  }
  // Longer than PATH_MAX: no fixed buffer to overflow, the link stays as it is.
  const std::string deep = "/" + std::string(5000, 'a');
  EXPECT_EQ(resolvedPath(es::makeFile(deep, S_IFLNK)).path, deep);
}

// Judging a call on a link itself (lchown, a failed lutimes) must not set the access time of the
// links read to resolve it, as a plain read would on a relatime mount (where the tests' files
// lie): the call does not read them.
TEST(EventPathsRootTest, ResolvingALinkLeavesItsAccessTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount tree without access times needs root";
  TempTree tree;
  const fs::path& root = tree.root();
  std::ofstream(root / "target") << "x";
  fs::create_symlink(root / "target", root / "direct");
  fs::create_symlink("target", root / "relative");
  fs::create_symlink(root / "direct", root / "chain");
  fs::create_symlink("relative", root / "read");
  // AT_SYMLINK_NOFOLLOW sets the times of the link, not of its target. The call also moves the
  // link's change time to now, which leaves the old access time behind it, the state in which
  // relatime updates on a read.
  const auto setTimes = [](const fs::path& link, time_t atime) {
    const timespec times[2] = {{atime, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // lstat takes the link's status without reading the link, so measuring does not move the time
  // being measured.
  const auto atimeOf = [](const fs::path& link) {
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    return st.st_atim.tv_sec;
  };
  // Links changed since their last read (their times older than their change), and one read
  // since (its access time newer than its change: a read leaves it as it is).
  for (const char* link : {"direct", "relative", "chain"}) setTimes(root / link, 978307200);
  setTimes(root / "read", ::time(nullptr) + 3600);
  struct Case {
    const char* link;
    std::vector<const char*> read;  // the links the resolution passes
  };
  for (const auto& c : std::vector<Case>{{"direct", {"direct"}},
                                         {"relative", {"relative"}},
                                         {"chain", {"chain", "direct"}},
                                         {"read", {"read", "relative"}}}) {
    std::vector<time_t> before;
    // Taken anew for each case, because the cases share links: "chain" passes "direct" again, and
    // "read" passes "relative".
    for (const char* link : c.read) before.push_back(atimeOf(root / link));
    const std::string own = (root / c.link).string();
    const EventFilePath resolved = resolvedPath(es::makeFile(own, S_IFLNK));
    EXPECT_EQ(resolved.path, (root / "target").string()) << c.link;
    EXPECT_EQ(resolved.linkPath, own);
    for (std::size_t i = 0; i < c.read.size(); ++i) {
      EXPECT_EQ(atimeOf(root / c.read[i]), before[i]) << c.link << ": " << c.read[i];
    }
  }
}

TEST(ProtectedPaths, TarnNamesAndProcfsTargets) {
  EXPECT_TRUE(isTarnName(".tarn"));
  EXPECT_TRUE(isTarnName(".TaRn"));
  EXPECT_FALSE(isTarnName(".tarnish"));
  EXPECT_FALSE(isTarnName("tarn"));

  // The pid is that of the process, so /proc/12/task/13/mem gives 12 and not 13. No target comes
  // from files such as cmdline, from names that are not a positive number, from paths not starting
  // at /proc, or from 99999999999, which does not fit a 32-bit pid_t.
  const std::pair<const char*, std::optional<pid_t>> cases[] = {
      {"/proc/12/mem", 12},
      {"/proc/12/environ", 12},
      {"/proc/12/fd", 12},
      {"/proc/12/fd/3", 12},
      {"/proc/12/fdinfo/3", 12},
      {"/proc/12/cwd", 12},
      {"/proc/12/root/etc/passwd", 12},
      {"/proc/12/map_files/1000-2000", 12},
      {"/proc/12/task/13/mem", 12},
      {"/proc//12/mem", 12},
      {"/proc/12/cmdline", std::nullopt},
      {"/proc/12/status", std::nullopt},
      {"/proc/12/task/13", std::nullopt},
      {"/proc/self/mem", std::nullopt},
      {"/proc/0/mem", std::nullopt},
      {"/proc/-1/mem", std::nullopt},
      {"/proc/12x/mem", std::nullopt},
      {"/tmp/proc/12/mem", std::nullopt},
      {"proc/12/mem", std::nullopt},
      {"/proc/99999999999/mem", std::nullopt},
  };
  for (const auto& [path, pid] : cases) EXPECT_EQ(procfsProcessTarget(path), pid) << path;
  EXPECT_EQ(threadGroupOf(::getpid()), ::getpid());
  EXPECT_FALSE(threadGroupOf(0));
}

TEST(ProtectedPaths, FindsProtectedDirectoriesBeneathATree) {
  TempTree tree;
  const fs::path root = tree.root();
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "plain" / "x");
  std::ofstream(root / "plain" / "x" / "file") << "x";
  fs::create_directories(root / "outside" / ".tarn");
  // The only way from "plain" to a .tarn directory leads through this link, so finding nothing
  // there proves that links are not followed.
  fs::create_directory_symlink(root / "outside", root / "plain" / "link");  // not followed
  fs::create_directories(root / "a" / "b" / "c" / ".Tarn");

  const ProtectedScan scan = findProtectedBeneath((root / "a").string());
  const auto* found = std::get_if<ProtectedFound>(&scan);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (root / "a" / "b" / "c" / ".Tarn").string());
  // The same tree is searched again below with a limit of 2, although it holds three entries: x,
  // x/file and link.
  EXPECT_TRUE(
      std::holds_alternative<NothingProtected>(findProtectedBeneath((root / "plain").string())));
  // A directory that does not exist counts as holding nothing, not as an incomplete search.
  EXPECT_TRUE(
      std::holds_alternative<NothingProtected>(findProtectedBeneath((root / "gone").string())));
  // Too large to search: no answer.
  EXPECT_TRUE(
      std::holds_alternative<ScanIncomplete>(findProtectedBeneath((root / "plain").string(), 2)));
  // A file is no directory to search.
  EXPECT_TRUE(std::holds_alternative<ScanIncomplete>(
      findProtectedBeneath((root / "plain" / "x" / "file").string())));
}

}  // namespace
}  // namespace tarn::daemon
