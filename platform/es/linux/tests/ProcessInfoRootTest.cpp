// The open proc files of a process give what a fresh read gives, now and after it changes.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "es/linux/ProcessInfo.h"

namespace tarn::platform::testing {
namespace {

// A child that takes the identity given, tells the parent, and then waits for a byte to take
// the second identity, and so on until its pipe closes.
class Child {
 public:
  struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };

  explicit Child(std::vector<Identity> steps) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      for (const Identity& id : steps) {
        char byte;
        if (read(down[0], &byte, 1) != 1) _exit(0);
        // Raw calls: this thread only, and nothing the fork could have left locked.
        // Back to euid 0 first (the saved uid stays 0), which makes the capabilities effective.
        if (syscall(SYS_setresuid, -1, 0, -1) != 0 ||
            syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0 ||
            syscall(SYS_setresgid, id.gid, id.gid, 0) != 0 ||
            syscall(SYS_setresuid, id.uid, id.uid, 0) != 0) {
          _exit(1);
        }
        if (write(up[1], "k", 1) != 1) _exit(1);
      }
      char byte;
      while (read(down[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    down_ = down[1];
    up_ = up[0];
  }
  ~Child() {
    if (down_ >= 0) close(down_);
    if (up_ >= 0) close(up_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Takes the next identity; false when the child failed to.
  bool next() {
    char byte = 'n';
    return write(down_, &byte, 1) == 1 && read(up_, &byte, 1) == 1;
  }
  void end() {
    close(down_);
    down_ = -1;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int down_ = -1;
  int up_ = -1;
};

std::vector<gid_t> manyGroups(std::size_t n) {
  std::vector<gid_t> groups;
  for (std::size_t i = 0; i < n; ++i) groups.push_back(static_cast<gid_t>(100000 + i));
  return groups;
}

TEST(ProcessInfoRootTest, OpenFilesReadWhatAFreshReadGivesUntilTheProcessIsGone) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  // The second identity's groups do not fit one page of the status file.
  Child child({{1000, 1000, {1000, 4242}}, {2000, 3000, manyGroups(1500)}});
  ASSERT_GT(child.pid(), 0);
  auto files = ProcessFiles::open(child.pid());
  ASSERT_NE(files, nullptr);
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(child.next());
    auto cached = files->read();
    auto fresh = readProcess(child.pid());
    ASSERT_TRUE(cached && fresh);
    EXPECT_EQ(cached->token, fresh->token);
    EXPECT_EQ(cached->euid, step == 0 ? 1000u : 2000u);
    EXPECT_EQ(cached->egid, step == 0 ? 1000u : 3000u);
    EXPECT_EQ(cached->groups, fresh->groups);
    EXPECT_EQ(cached->groups.size(), step == 0 ? 2u : 1500u);
    EXPECT_EQ(cached->executable, fresh->executable);
    EXPECT_FALSE(cached->executable.empty());
    EXPECT_EQ(cached->initialUserNamespace, fresh->initialUserNamespace);
  }
  child.end();
  EXPECT_FALSE(files->read()) << "a process that is gone reads as nothing";
}

}  // namespace
}  // namespace tarn::platform::testing
