#include "es/linux/ReadFloor.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "SupervisorFixture.h"

namespace tarn::platform::testing {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A tree with a refused place inside it: what the floor takes of it.
TEST(ReadFloor, LaysOutTheAllowedTreesAroundWhatARuleMayRefuse) {
  TempDir dir;
  const std::string a = dir.sub("a");
  dir.sub("a/b");
  dir.sub("a/b/Secret");
  dir.sub("a/b/open");
  dir.file("a/b/notes", "n");
  dir.sub("a/c");
  dir.file("a/f", "f");
  symlink("/", (a + "/b/link").c_str());
  std::string lower = a;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  struct Case {
    const char* what;
    ReadFloorPlan plan;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"nothing refused: the tree whole", {{a}, {}}, {a}},
      {"a refused place splits its ancestors",
       {{a}, {lower + "/b/secret"}},
       {a + "/b/notes", a + "/b/open", a + "/c", a + "/f"}},
      {"a rule above the tree takes it whole", {{a}, {lower}}, {}},
      {"a tree within another is laid out once", {{a + "/c", a}, {}}, {a}},
      {"a missing tree is no root", {{a + "/missing"}, {}}, {}},
      {"a rule at the root takes everything", {{"/"}, {"/"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sorted(FloorRoot::paths(layOutReadFloor(c.plan))), sorted(c.roots));
  }
  // The whole root: everything but the three.
  const auto whole = FloorRoot::paths(layOutReadFloor({{"/"}, {}}));
  EXPECT_TRUE(std::find(whole.begin(), whole.end(), "/usr") != whole.end());
  for (const char* never : {"/proc", "/dev", "/sys"}) {
    EXPECT_TRUE(std::find(whole.begin(), whole.end(), never) == whole.end()) << never;
  }
  // What cannot be laid out leaves no floor at all, other trees included: the kernel reads an
  // exec's program under the floor, so a hole in it would refuse programs the policy allows.
  const std::string other = dir.sub("other");
  const std::string deep = dir.sub("deep");
  dir.sub("deep/1/2/3/4/5/6/7/8/9");
  const std::string wide = dir.sub("wide");
  dir.sub(
      "wide/\xc3\x9c"
      "ber");
  dir.sub("wide/secret");
  const auto low = [](std::string path) {
    for (char& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return path;
  };
  const struct {
    const char* what;
    ReadFloorPlan plan;
    std::size_t maxRoots;
  } holes[] = {
      {"more roots than allowed", {{a, other}, {lower + "/b/secret"}}, 2},
      {"a refused place too deep", {{deep, other}, {low(deep) + "/1/2/3/4/5/6/7/8/9/x"}}, 1024},
      {"a name that is not ASCII beside a refused place",
       {{wide, other}, {low(wide) + "/secret"}},
       1024},
  };
  for (const auto& h : holes) {
    SCOPED_TRACE(h.what);
    EXPECT_TRUE(layOutReadFloor(h.plan, h.maxRoots).empty());
  }
  // A tree named through a link is no tree: the policy names real paths.
  EXPECT_TRUE(layOutReadFloor({{a + "/b/link"}, {}}).empty());
}

TEST(ReadFloor, CoversWhatLiesBeneathARootWhileItHolds) {
  std::atomic<bool> holds{true};
  const ReadFloor floor({"/usr", "/etc/hosts", "/home/u/p"}, [&] { return holds.load(); });
  struct Case {
    const char* path;
    bool covered;
  };
  const Case cases[] = {{"/usr", true},         {"/usr/lib/x.so", true},
                        {"/usrx", false},       {"/etc/hosts", true},
                        {"/etc/hostsx", false}, {"/etc", false},
                        {"/home/u/p/a", true},  {"/home/u", false},
                        {"usr/lib", false},     {"", false}};
  for (const Case& c : cases) EXPECT_EQ(floor.covers(c.path), c.covered) << c.path;
  holds = false;
  EXPECT_FALSE(floor.covers("/usr/lib/x.so"));
}

// A rule goes with what it was given for: moving a root, or a directory above one, ends the
// floor; moving what lies beneath a root does not.
TEST(ReadFloor, MovingARootEndsIt) {
  struct Case {
    const char* moved;
    bool holds;
  };
  const Case cases[] = {{"/home/u/p/build/out.tmp", true},
                        {"/home/u/p/src", true},
                        {"/home/u/q", true},
                        {"/home/u/p", false},
                        {"/home", false},
                        {"/etc/hosts", false}};
  for (const Case& c : cases) {
    const ReadFloor floor({"/usr", "/etc/hosts", "/home/u/p"});
    floor.beforeMove(c.moved);
    EXPECT_EQ(floor.covers("/usr/lib/x.so"), c.holds) << c.moved;
  }
}

// The kernel's side: a process restricted to the floor reads beneath it and nothing else.
TEST(ReadFloor, TheKernelRefusesReadsOutsideTheFloor) {
  if (landlockAbi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir;
  const std::string inside = dir.sub("inside");
  const std::string file = dir.file("inside/f", "x");
  const std::string outside = dir.file("outside", "x");
  auto ruleset = buildReadFloorRuleset({inside, outside + "-missing"});
  EXPECT_FALSE(ruleset) << "a root that cannot be added fails the whole ruleset";
  ruleset = buildReadFloorRuleset({inside});
  ASSERT_TRUE(ruleset) << std::strerror(ruleset.error());
  const pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || restrictToReadFloor(ruleset->get()) != 0) {
      _exit(10);
    }
    const int f = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int d = open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    const int outError = errno;
    // Writing is not the floor's to refuse.
    const int write = open(outside.c_str(), O_WRONLY | O_CLOEXEC);
    _exit(f >= 0 && d >= 0 && out < 0 && outError == EACCES && write >= 0 ? 0 : 11);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarn::platform::testing
