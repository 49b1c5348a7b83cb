#include "es/linux/calls/CallTable.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "es/linux/SeccompFilter.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

// Rows whose call the kernel still carries out on something other than what was judged (none
// now). The test fails when a row becomes unsafe without being named here, and when a named row
// no longer is.
const std::set<std::string> kStillOpen = {};

TEST(CallTableTest, EveryNumberHasOneConsistentRow) {
  const auto& table = callTable();
  std::set<std::string_view> names;
  for (int nr = 0; nr <= kLastCall; ++nr) {
    const CallRow& row = table[static_cast<std::size_t>(nr)];
    SCOPED_TRACE(std::to_string(nr) + " " + std::string(row.name));
    EXPECT_EQ(row.nr, nr);
    EXPECT_FALSE(row.why.empty());
    if (row.name.empty()) {
      // No call: nothing to hear, nothing for the kernel to do.
      EXPECT_EQ(row.filter, Filter::Pass);
      EXPECT_EQ(row.kernel, Kernel::NoSuchCall);
      continue;
    }
    EXPECT_TRUE(names.insert(row.name).second) << "named twice";
    switch (row.filter) {
      case Filter::Pass:
        EXPECT_EQ(row.handler, Handler::None) << "a handler for a call never heard";
        EXPECT_NE(row.kernel, Kernel::Never) << "a passing call is carried out by the kernel";
        break;
      case Filter::Notify:
        EXPECT_NE(row.handler, Handler::None) << "heard with nothing to answer it";
        break;
      case Filter::Refuse:
        EXPECT_EQ(row.handler, Handler::None);
        EXPECT_EQ(row.kernel, Kernel::Never);
        break;
      case Filter::ByArguments:
        break;
    }
  }
  // The table knows the calls it is built on.
  EXPECT_EQ(rowOf(SYS_openat).name, "openat");
  EXPECT_EQ(rowOf(SYS_pidfd_send_signal).name, "pidfd_send_signal");
  EXPECT_EQ(rowOf(469).name, "file_setattr");
  EXPECT_TRUE(rowOf(kLastCall + 1).name.empty());
  EXPECT_TRUE(rowOf(-1).name.empty());
}

TEST(CallTableTest, NoRowLetsTheKernelActOnWhatWasNotJudgedBeyondTheKnownOnes) {
  std::set<std::string> unsafe;
  for (const CallRow& row : callTable()) {
    if (!row.name.empty() && !isSafe(row.kernel)) unsafe.emplace(row.name);
  }
  for (const auto& name : unsafe) {
    EXPECT_TRUE(kStillOpen.count(name)) << name << " lets the kernel act on what was not judged";
  }
  for (const auto& name : kStillOpen) {
    EXPECT_TRUE(unsafe.count(name)) << name << " is closed now: take it out of the list";
  }
}

// The built filter does with each call what its row says: a child takes the filter and drops
// its listener, so that a heard call fails with ENOSYS and a refused one with EPERM before it
// runs. Calls that pass are not made (with zero arguments some would act).
TEST(CallTableTest, TheFilterHearsAndRefusesExactlyAsTheRowsSay) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  std::vector<const CallRow*> rows;
  for (const CallRow& row : callTable()) {
    if (row.filter == Filter::Notify || row.filter == Filter::Refuse) rows.push_back(&row);
  }
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    ::setsid();  // no terminal for a call that would act on one
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
    const int listener = installSessionFilter(*program);
    if (listener < 0) _exit(91);
    ::close(listener);
    for (const CallRow* row : rows) {
      errno = 0;
      const long rc = ::syscall(row->nr, 0, 0, 0, 0, 0, 0);
      const unsigned char outcome = rc < 0 && errno == ENOSYS  ? 'n'
                                    : rc < 0 && errno == EPERM ? 'r'
                                                               : '?';
      if (::write(results[1], &outcome, 1) != 1) _exit(92);
    }
    _exit(0);
  }
  ::close(results[1]);
  std::string outcomes;
  char buf[512];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) outcomes.append(buf, n);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(outcomes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(outcomes[i], rows[i]->filter == Filter::Notify ? 'n' : 'r') << rows[i]->name;
  }
}

// Directory opens (O_DIRECTORY, part of glibc's __O_TMPFILE) are plain reads: they keep the
// caller's identity and, beneath the read floor, go on in the kernel like opens of files. A
// call that may make a file takes the kept identity only with a umask that still holds.
TEST(CallTableTest, OpensThatMayCreateTakeTheCurrentUmaskAndOnlyReadsGoOnBeneathTheFloor) {
  struct Case {
    const char* what;
    long nr;
    int flags;
    mode_t type;
    Credentials identity;
    bool kernelOpens;
  };
  constexpr auto kKept = Credentials::Kept;
  constexpr auto kUmask = Credentials::KeptWithUmask;
  const Case cases[] = {
      {"read a file", SYS_openat, O_RDONLY | O_CLOEXEC, S_IFREG, kKept, true},
      {"read a file, legacy open", SYS_open, O_RDONLY, S_IFREG, kKept, true},
      {"list a directory", SYS_openat, O_RDONLY | O_DIRECTORY | O_CLOEXEC, S_IFDIR, kKept, true},
      {"walk a tree", SYS_openat, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, S_IFDIR, kKept,
       true},
      {"a file as a directory", SYS_openat, O_RDONLY | O_DIRECTORY, S_IFREG, kKept, false},
      {"read a directory without O_DIRECTORY", SYS_openat, O_RDONLY, S_IFDIR, kKept, true},
      {"create", SYS_openat, O_WRONLY | O_CREAT, S_IFREG, kUmask, false},
      {"read, create if missing", SYS_openat, O_RDONLY | O_CREAT, S_IFREG, kUmask, false},
      {"temporary file", SYS_openat, O_RDWR | O_TMPFILE, S_IFDIR, kUmask, false},
      {"temporary file bit alone", SYS_openat, O_RDONLY | (O_TMPFILE & ~O_DIRECTORY), S_IFDIR,
       kUmask, false},
      {"truncate", SYS_openat, O_RDONLY | O_TRUNC, S_IFREG, kKept, false},
      {"write", SYS_openat, O_WRONLY, S_IFREG, kKept, false},
      {"O_PATH", SYS_openat, O_PATH, S_IFREG, kKept, false},
      {"a device", SYS_openat, O_RDONLY, S_IFCHR, kKept, false},
      {"a FIFO", SYS_openat, O_RDONLY, S_IFIFO, kKept, false},
      // openat2's flags lie in memory, which the kernel reads again.
      {"openat2", SYS_openat2, O_RDONLY, S_IFREG, Credentials::Afresh, false},
      // Calls that always make a file.
      {"creat", SYS_creat, 0, S_IFREG, kUmask, false},
      {"mkdirat", SYS_mkdirat, 0, S_IFDIR, kUmask, false},
      {"symlink", SYS_symlink, 0, S_IFLNK, kUmask, false},
  };
  for (const Case& c : cases) {
    seccomp_data call{};
    call.nr = static_cast<int>(c.nr);
    call.args[c.nr == SYS_open ? 1 : 2] = static_cast<std::uint64_t>(c.flags);
    EXPECT_EQ(credentialsOf(call), c.identity) << c.what;
    struct stat st {};
    st.st_mode = c.type | 0644;
    EXPECT_EQ(kernelMayOpenBeneathFloor(c.nr, c.flags, st), c.kernelOpens) << c.what;
  }
}

}  // namespace
}  // namespace tarn::platform::calls
