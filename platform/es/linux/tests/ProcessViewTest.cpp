/*
 * Checks three helpers for paths and descriptors: spelling an absolute path plainly, opening a
 * descriptor again, and remembering linked directories. The path and directory tests work on
 * strings alone. The descriptor test uses two temporary files with different contents, so the text
 * read back tells which file was opened.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "es/linux/ProcessView.h"

namespace tarn::platform {
namespace {

// Only a path the kernel resolves name by name, as written, has its own spelling as its path.
TEST(ProcessViewTest, APlainAbsolutePathIsWrittenAsTheKernelNamesItsFile) {
  // Repeated slashes and "." parts drop out, while a ".." part or a relative or empty path gives
  // nullopt; "..b" is an ordinary name.
  const struct {
    const char* path;
    std::optional<std::string> plain;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/usr/lib/x", "/usr/lib/x"},
      {"/usr//lib///x", "/usr/lib/x"},
      {"/usr/lib/", "/usr/lib"},
      {"/a/.hidden/..b", "/a/.hidden/..b"},
      {"", std::nullopt},
      {"usr/lib", std::nullopt},
      {"/usr/./lib/.", "/usr/lib"},
      {"/.", "/"},
      {"/usr/lib/..", std::nullopt},
      {"/usr/../lib", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainAbsolutePath(c.path), c.plain) << c.path;
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[64];
  // Reads at out.size(), leaving the descriptor's own offset alone: "parent" gives 6 bytes at 0,
  // then 0 at 6 ends the loop.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Opened again through the daemon's own descriptor table, which a child forked after its first
// use must not take for its own: there the number names the parent's file.
TEST(ProcessViewTest, ADescriptorIsOpenedAgainAsTheFileItNamesInThisProcess) {
  // mkstemp fills in the X's in place, so these arrays later hold the real names.
  char parentPath[] = "/tmp/tarn-open-again-XXXXXX";
  char childPath[] = "/tmp/tarn-open-again-XXXXXX";
  const int parentFile = ::mkstemp(parentPath);
  const int childFile = ::mkstemp(childPath);
  ASSERT_GE(parentFile, 0);
  ASSERT_GE(childFile, 0);
  ASSERT_EQ(::write(parentFile, "parent", 6), 6);
  ASSERT_EQ(::write(childFile, "child", 5), 5);

  const int again = openAgain(parentFile, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(readAll(again), "parent");
  ::close(again);
  EXPECT_EQ(fdPath(parentFile), parentPath);
  EXPECT_EQ(openAgain(999'999, O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);

  // Forking after the parent's openAgain matters: otherwise the child's call would be the first
  // use.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(childFile, parentFile);
    // The same number now names the child's file here but still the parent's file there.
    const int mine = openAgain(parentFile, O_RDONLY | O_CLOEXEC);
    ::_exit(mine >= 0 && readAll(mine) == "child" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child opened its parent's file";
  ::close(parentFile);
  ::close(childFile);
  ::unlink(parentPath);
  ::unlink(childPath);
}

TEST(ProcessViewTest, LinkedDirectoriesAreRememberedByTheirPath) {
  LinkedDirectories hints;
  EXPECT_FALSE(hints.has("/lib"));
  hints.add("/lib");
  EXPECT_TRUE(hints.has("/lib"));
  // Shares the prefix "/lib", so only a whole-path match passes.
  EXPECT_FALSE(hints.has("/lib64"));
  EXPECT_FALSE(hints.has(""));
}

}  // namespace
}  // namespace tarn::platform
