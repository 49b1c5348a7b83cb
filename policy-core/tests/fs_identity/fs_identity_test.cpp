/*
 * Checks that one thread can take another user's identity for file access and that leaving the
 * scope gives the old one back. Identities are entered with ScopedFsIdentity::enter or around a
 * callable with with_fs_identity, and the effect is measured by opening files and by reading the
 * filesystem ids from the kernel. Tests that take another identity need root and skip themselves
 * otherwise. The last test drops root for good, so it does that in a forked child.
 */
#include "fs_identity/fs_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

// The kernel compares ids by number, so no account with these ids has to exist.
constexpr uid_t kUser = 4711;
constexpr gid_t kUserGroup = 4712;
constexpr gid_t kSharedGroup = 4713;

// 0 when the file opens for reading, else the errno.
int open_error(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A directory that other users may enter, with a file only root may read.
struct RootOnlyFile {
  // Has to stay ahead of path, whose initializer uses it; members are initialized in declaration
  // order.
  TempDir dir;
  fs::path path = dir / "secret";
  RootOnlyFile() {
    // Without search permission for others, an open would already fail with EACCES at the
    // directory, and the file's own mode would never be tested.
    fs::permissions(dir.path(), fs::perms(0755));
    write_file(path, "root:secret\n");
    fs::permissions(path, fs::perms(0600));
  }
};

TEST(FsIdentity, NoIdentityChangesNothing) {
  const FsIdentity before = FsIdentity::current();
  {
    auto scope = ScopedFsIdentity::enter(std::nullopt);
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(FsIdentity::current(), before);
  }
  // The own identity is always accepted, root or not.
  auto own = ScopedFsIdentity::enter(before);
  // This scope lives to the end of the test, so the call below also runs with an identity already
  // entered.
  EXPECT_TRUE(own) << own.error();
  auto result = with_fs_identity(std::nullopt, [] { return 7; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
}

TEST(FsIdentity, InvalidIdentitiesAreRefused) {
  struct Case {
    FsIdentity identity;
    std::string error;
  };
  // An id of -1 is what the kernel's id calls take as "no id", so it cannot name an owner. The
  // third case puts it second in the list, so checking only the first group is not enough. The
  // last message is cut off before the limit, which is why the comparison below uses starts_with.
  // None of this depends on being root.
  const Case cases[] = {
      {{static_cast<uid_t>(-1), 1, {}}, "invalid owner identity: uid -1"},
      {{1, static_cast<gid_t>(-1), {}}, "invalid owner identity: gid -1"},
      {{1, 1, {2, static_cast<gid_t>(-1)}}, "invalid owner identity: group -1"},
      {{1, 1, std::vector<gid_t>(70000, 5)}, "invalid owner identity: 70000 groups, at most "},
  };
  for (const Case& c : cases) {
    auto scope = ScopedFsIdentity::enter(c.identity);
    ASSERT_FALSE(scope) << c.error;
    EXPECT_TRUE(scope.error().starts_with(c.error)) << scope.error();
  }
}

TEST(FsIdentityRootTest, TheKernelChecksTheOwnersRightsOnThisThreadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  RootOnlyFile secret;
  // Baseline: root can read the file, so a later EACCES comes from the identity and not from the
  // setup.
  ASSERT_EQ(open_error(secret.path), 0);
  fs::create_directory(secret.dir / "mine");
  // Gives the user one place to write, so that the ownership of a newly created file can be
  // checked below.
  ASSERT_EQ(::chown((secret.dir / "mine").c_str(), kUser, kUserGroup), 0);
  std::promise<void> go;
  // Started before the scope is entered, because a thread copies its creator's credentials when it
  // is created. std::launch::async forces a real thread; a deferred call would run inside get() on
  // this thread, with the user's identity.
  auto other_thread = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
    ready.wait();
    return open_error(secret.path);
  });
  {
    auto scope = ScopedFsIdentity::enter(FsIdentity{kUser, kUserGroup, {}});
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(open_error(secret.path), EACCES);
    // A thread that was running already keeps root's rights meanwhile.
    go.set_value();
    // get() is called inside the scope, so the other thread's open overlaps the time this thread
    // acts as the user.
    EXPECT_EQ(other_thread.get(), 0);
    // One started now inherits the identity, as threads do.
    EXPECT_EQ(std::async(std::launch::async, [&] { return open_error(secret.path); }).get(),
              EACCES);
    // What the thread creates belongs to the user; root's directory is closed to it.
    write_file(secret.dir / "new", "x");
    // The refused write shows only in the missing file. The check itself works as the user, since
    // looking up a name needs just search permission on the directory.
    EXPECT_FALSE(fs::exists(secret.dir / "new"));
    write_file(secret.dir / "mine" / "new", "x");
    struct stat st {};
    ASSERT_EQ(::stat((secret.dir / "mine" / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUserGroup);
  }
  EXPECT_EQ(open_error(secret.path), 0);
  // setfsuid returns the previous id whether or not it changes anything, and -1 is never a valid
  // id, so this call only reads the current value. The same holds for setfsgid.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  EXPECT_EQ(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), 0u);
}

TEST(FsIdentityRootTest, SupplementaryGroupsCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  RootOnlyFile shared;
  ASSERT_EQ(::chown(shared.path.c_str(), 0, kSharedGroup), 0);
  // Group may read, others may not. The user's primary group is not the file's group, so access
  // depends on the supplementary list alone.
  ASSERT_EQ(::chmod(shared.path.c_str(), 0640), 0);
  const FsIdentity before = FsIdentity::current();

  auto member = with_fs_identity(FsIdentity{kUser, kUserGroup, {kSharedGroup}},
                                 [&] { return open_error(shared.path); });
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(*member, 0);
  // An empty list means no supplementary groups; it must not leave those of the caller or of the
  // previous call in force.
  auto stranger =
      with_fs_identity(FsIdentity{kUser, kUserGroup, {}}, [&] { return open_error(shared.path); });
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_EQ(*stranger, EACCES);
  EXPECT_EQ(FsIdentity::current(), before);
}

TEST(FsIdentityRootTest, NestedScopesRestoreInTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
  // Declared before outer, so it is destroyed after it: the directory's destructor runs with
  // root's rights again.
  RootOnlyFile secret;
  auto outer = ScopedFsIdentity::enter(FsIdentity{kUser, kUserGroup, {kSharedGroup}});
  ASSERT_TRUE(outer) << outer.error();
  {
    // Entered while the outer identity is in force, here as uid 4712 and gid 4713.
    auto inner = ScopedFsIdentity::enter(FsIdentity{kUser + 1, kUserGroup + 1, {}});
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), kUser + 1);
  }
  // The inner scope goes back to what it found, uid 4711, and not to root.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), kUser);
  EXPECT_EQ(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), kUserGroup);
  EXPECT_EQ(FsIdentity::current().groups, std::vector<gid_t>{kSharedGroup});
  EXPECT_EQ(open_error(secret.path), EACCES);
}

// Without root, another identity cannot be taken: the request is refused, not ignored.
TEST(FsIdentityRootTest, WithoutRootOnlyTheOwnIdentityIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  // Giving up root cannot be undone and applies to the whole process, so a child does it and the
  // test runner keeps its rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has one thread, so the C library's calls are safe here.
    const gid_t groups[] = {kSharedGroup};
    // The user id goes last: once it is no longer 0, the kernel would refuse to change the groups.
    if (::setgroups(1, groups) != 0 || ::setresgid(kUserGroup, kUserGroup, kUserGroup) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      // _Exit skips destructors and exit handlers, so the child does not run the parent's test
      // teardown. Each code from 2 to 6 names the step that failed.
      std::_Exit(2);
    }
    auto other = ScopedFsIdentity::enter(FsIdentity{0, 0, {}});
    if (other || other.error() != "cannot act as uid 0 gid 0: the process is not root") {
      std::_Exit(3);
    }
    // The uid and gid match, but the process also has kSharedGroup, so an identity without it is a
    // different one and is refused.
    if (ScopedFsIdentity::enter(FsIdentity{kUser, kUserGroup, {}})) std::_Exit(4);
    // Naming the group twice still describes the process's own identity, so repeats do not count
    // as a difference.
    if (!ScopedFsIdentity::enter(FsIdentity{kUser, kUserGroup, {kSharedGroup, kSharedGroup}})) {
      std::_Exit(5);
    }
    if (!ScopedFsIdentity::enter(std::nullopt)) std::_Exit(6);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarn::policy
