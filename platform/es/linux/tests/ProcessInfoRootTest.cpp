// The open proc files of a process give what a fresh read gives, now and after it changes.

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "es/linux/ProcConnector.h"
#include "es/linux/ProcessInfo.h"
#include "es/linux/SharedFsChanges.h"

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
    mode_t umask = 022;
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
        syscall(SYS_umask, id.umask);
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

// The proc files kept for processes pin descriptors: a share for each user, a share for all,
// and a reserve for everything else. Past a share no files are kept (calls read /proc afresh).
TEST(KeptFilesBudget, EachUserAndAllUsersHaveAShare) {
  KeptFilesBudget budget(4096);
  EXPECT_EQ(budget.total(), (4096u - 1024u) / KeptFilesBudget::kDescriptorsPerSet);
  EXPECT_EQ(budget.perUser(), budget.total() / 8);
  std::size_t first = 0;
  while (budget.take(1000)) ++first;
  EXPECT_EQ(first, budget.perUser());
  // Another user still has its own share; the first has none until it gives some back.
  EXPECT_TRUE(budget.take(1001));
  budget.giveBack(1000);
  EXPECT_TRUE(budget.take(1000));
  EXPECT_FALSE(budget.take(1000));
  // Users together stop at the total.
  std::size_t all = first + 1;
  for (uid_t uid = 2000; uid < 2100; ++uid) {
    while (budget.take(uid)) ++all;
  }
  EXPECT_EQ(all, budget.total());
  // A small limit leaves the reserve whole.
  EXPECT_EQ(KeptFilesBudget(256).total(), 0u);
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

// A fork's notice takes the child's snapshot from the status read that opens its files; a status
// too long for that read (thousands of groups) gives none, and the notice reads it whole.
TEST(ProcessInfoRootTest, OpeningFilesGivesTheNoticeWhatAFreshReadGives) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  Child child({{1000, 1000, {1000, 4242}}, {2000, 3000, manyGroups(1500)}});
  ASSERT_GT(child.pid(), 0);
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(child.next());
    std::optional<ProcessSnapshot> notice;
    auto files = ProcessFiles::open(child.pid(), &notice);
    ASSERT_NE(files, nullptr);
    if (step == 1) {
      EXPECT_FALSE(notice);
      continue;
    }
    auto fresh = readProcess(child.pid());
    ASSERT_TRUE(notice && fresh);
    EXPECT_EQ(notice->token, fresh->token);
    EXPECT_EQ(notice->pid, fresh->pid);
    EXPECT_EQ(notice->ppid, getpid());
    EXPECT_EQ(notice->euid, 1000u);
    EXPECT_EQ(notice->fsgid, 1000u);
    EXPECT_EQ(notice->groups, fresh->groups);
    EXPECT_EQ(notice->effectiveCapabilities, fresh->effectiveCapabilities);
    EXPECT_EQ(notice->permittedCapabilities, fresh->permittedCapabilities);
    EXPECT_EQ(notice->initialUserNamespace, fresh->initialUserNamespace);
  }
  // Root's own: capabilities, read beyond the status's first kilobyte.
  std::optional<ProcessSnapshot> own;
  ASSERT_NE(ProcessFiles::open(getpid(), &own), nullptr);
  auto fresh = readProcess(getpid());
  ASSERT_TRUE(own && fresh);
  EXPECT_EQ(own->token, fresh->token);
  EXPECT_EQ(own->effectiveCapabilities, fresh->effectiveCapabilities);
  EXPECT_NE(own->effectiveCapabilities, 0u);
}

// The identity read for a call is kept for the next call until the process changes it, execs
// or loses its parent; a read for a notice keeps nothing. The child changes its ids behind the
// files' back, so a kept identity shows the ids it had.
TEST(ProcessInfoRootTest, TheIdentityIsKeptBetweenCallsUntilItMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  using Read = ProcessFiles::Read;
  std::vector<Child::Identity> steps;
  for (uid_t uid = 1000; uid <= 9000; uid += 1000) steps.push_back({uid, uid, {}});
  Child child(steps);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.next());  // 1000
  auto files = ProcessFiles::open(child.pid());
  ASSERT_NE(files, nullptr);
  const auto euid = [&](Read how) {
    auto s = files->read(how);
    return s ? s->euid : ~0u;
  };
  EXPECT_EQ(euid(Read::Notice), 1000u);
  ASSERT_TRUE(child.next());  // 2000
  EXPECT_EQ(euid(Read::Call), 2000u) << "a notice's read keeps nothing";
  ASSERT_TRUE(child.next());  // 3000
  EXPECT_EQ(euid(Read::Call), 2000u) << "kept";
  EXPECT_EQ(euid(Read::CallAfresh), 3000u);
  ASSERT_TRUE(child.next());  // 4000
  EXPECT_EQ(euid(Read::Call), 3000u) << "a fresh read for a call keeps what it read";
  files->identityChanging();
  EXPECT_EQ(euid(Read::Call), 4000u);

  ASSERT_TRUE(child.next());  // 5000
  const pid_t parent = files->read(Read::Call)->ppid;
  files->parentGone(parent + 1);
  EXPECT_EQ(euid(Read::Call), 4000u) << "another process's parent";
  files->parentGone(parent);
  EXPECT_EQ(euid(Read::Call), 5000u);

  files->execAllowed();
  ASSERT_TRUE(child.next());  // 6000
  EXPECT_EQ(euid(Read::Call), 6000u);
  ASSERT_TRUE(child.next());  // 7000
  EXPECT_EQ(euid(Read::Call), 7000u) << "nothing is kept while an exec is under way";
  files->execNoticed();
  EXPECT_EQ(euid(Read::Call), 7000u);
  ASSERT_TRUE(child.next());  // 8000
  EXPECT_EQ(euid(Read::Call), 7000u);

  child.end();
  EXPECT_FALSE(files->read(Read::Call)) << "a process that is gone reads as nothing, kept or not";
}

// A read for a call may leave to the call the proof that the process whose identity is kept
// still lives: a fresh read owes none, a kept one owes it (with the login uid read anew where it
// is not kept: a privileged process may change it at will, and one not set yet is never kept),
// and it fails once the process is gone although the kept identity is still served.
TEST(ProcessInfoRootTest, AKeptIdentityLeavesItsProofOfLifeToTheCall) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  using Read = ProcessFiles::Read;
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "privileged" : "an ordinary user's");
    int gate[2], ready[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      if (!privileged && (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                          syscall(SYS_setresuid, 65534, 65534, 65534) != 0)) {
        _exit(1);
      }
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      (void)!read(gate[0], &byte, 1);
      _exit(0);
    }
    close(gate[0]);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    auto files = ProcessFiles::open(pid);
    ASSERT_NE(files, nullptr);
    std::optional<ProcessFiles::LifeOwed> owed;
    const auto fresh = files->read(Read::Call, 0, &owed);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(owed) << "read through its files, it was shown to live";
    auto kept = files->read(Read::Call, 0, &owed);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(owed);
    EXPECT_EQ(owed->loginUid, privileged || fresh->token[0] == 0xFFFFFFFFu);
    EXPECT_TRUE(files->proveLife(*kept, *owed));
    EXPECT_EQ(kept->token, fresh->token) << "its login uid, read at the proof";
    close(gate[1]);
    waitpid(pid, nullptr, 0);
    owed.reset();
    auto gone = files->read(Read::Call, 0, &owed);
    ASSERT_TRUE(gone) << "served from what is kept";
    ASSERT_TRUE(owed);
    EXPECT_FALSE(files->proveLife(*gone, *owed));
    EXPECT_FALSE(files->read(Read::Call)) << "a read that owes nothing shows it gone";
  }
}

// Opening a new process's files for its fork's notice keeps what that read gave for the
// process's first call (nothing of its own has been answered yet), until the source is told.
TEST(ProcessInfoRootTest, TheNoticesReadIsKeptForTheFirstCall) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  using Read = ProcessFiles::Read;
  Child child({{1000, 1000, {}}, {2000, 2000, {}}, {3000, 3000, {}}});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.next());  // 1000
  std::optional<ProcessSnapshot> notice;
  auto files = ProcessFiles::open(child.pid(), &notice);
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(child.next());  // 2000, behind the files' back
  auto first = files->read(Read::Call);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->euid, 1000u);
  EXPECT_EQ(first->token, notice->token);
  EXPECT_EQ(files->read(Read::CallAfresh)->euid, 2000u) << "a call that needs it reads afresh";
  ASSERT_TRUE(child.next());  // 3000
  files->identityChanging();
  EXPECT_EQ(files->read(Read::Call)->euid, 3000u);
}

// A create takes the kept umask only while the stamp it was kept with holds: the child changes
// its umask behind the files' back, as another thread or process sharing it would.
TEST(ProcessInfoRootTest, ACreateTakesTheKeptUmaskWhileItsStampHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "the child's steps change its identity, which needs root";
  using Read = ProcessFiles::Read;
  Child child(
      {{1000, 1000, {}, 022}, {1000, 1000, {}, 077}, {1000, 1000, {}, 027}, {1000, 1000, {}, 002}});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.next());  // 022
  auto files = ProcessFiles::open(child.pid());
  ASSERT_NE(files, nullptr);
  SharedFsChanges umasks;
  const auto umaskFor = [&](Read how) {
    auto s = files->read(how, umasks.stamp());
    return s ? s->umask : ~0u;
  };
  EXPECT_EQ(umaskFor(Read::Call), 022u);
  ASSERT_TRUE(child.next());  // 077
  EXPECT_EQ(umaskFor(Read::CallCreating), 022u) << "kept: no change was told";
  umasks.changing(child.pid(), child.pid(), SYS_umask);
  EXPECT_EQ(umaskFor(Read::CallCreating), 077u) << "read afresh while a change is under way";
  ASSERT_TRUE(child.next());  // 027
  EXPECT_EQ(umaskFor(Read::CallCreating), 027u) << "nothing kept meanwhile";
  umasks.callOf(child.pid());
  EXPECT_EQ(umaskFor(Read::CallCreating), 027u);
  ASSERT_TRUE(child.next());  // 002
  EXPECT_EQ(umaskFor(Read::CallCreating), 027u) << "kept with the stamp it was read under";
  EXPECT_EQ(files->read(Read::CallCreating, SharedFsChanges::kUnsettled)->umask, 002u);
}

// A child that waits for a byte, leaves for a user namespace of its own (in which it holds
// every capability), and tells the parent.
pid_t childThatUnshares(int& trigger, int& done) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    char byte;
    if (read(down[0], &byte, 1) != 1) _exit(0);
    byte = syscall(SYS_unshare, CLONE_NEWUSER) == 0 ? 'k' : 'n';
    if (write(up[1], &byte, 1) != 1) _exit(1);
    while (read(down[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  trigger = down[1];
  done = up[0];
  return pid;
}

// Whether a process with capabilities holds them in the initial user namespace is looked at
// once: only unshare and setns change it, and the source tells of both as identity changes.
TEST(ProcessInfoRootTest, TheNamespaceIsLookedAtAgainOnlyAfterAnIdentityChange) {
  if (geteuid() != 0) GTEST_SKIP() << "a child with capabilities needs root";
  using Read = ProcessFiles::Read;
  int trigger = -1, done = -1;
  const pid_t pid = childThatUnshares(trigger, done);
  ASSERT_GT(pid, 0);
  std::optional<ProcessSnapshot> notice;
  auto files = ProcessFiles::open(pid, &notice);
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->initialUserNamespace);
  char byte = 'x';
  ASSERT_EQ(write(trigger, &byte, 1), 1);
  ASSERT_EQ(read(done, &byte, 1), 1);
  if (byte != 'k') {
    close(trigger);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "user namespaces cannot be made here";
  }
  auto fresh = readProcess(pid);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->effectiveCapabilities, 0u);
  EXPECT_FALSE(fresh->initialUserNamespace);
  // Behind the files' back: what was looked at stands, even for a read afresh.
  EXPECT_TRUE(files->read(Read::CallAfresh)->initialUserNamespace);
  files->identityChanging();
  EXPECT_FALSE(files->read(Read::CallAfresh)->initialUserNamespace);
  EXPECT_FALSE(files->read(Read::Call)->initialUserNamespace);
  close(trigger);
  close(done);
  waitpid(pid, nullptr, 0);

  // A notice's read may overlap a change under way: it keeps nothing.
  const pid_t other = childThatUnshares(trigger, done);
  ASSERT_GT(other, 0);
  auto unkept = ProcessFiles::open(other);
  ASSERT_NE(unkept, nullptr);
  EXPECT_TRUE(unkept->read(Read::Notice)->initialUserNamespace);
  ASSERT_EQ(write(trigger, &byte, 1), 1);
  ASSERT_EQ(read(done, &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  EXPECT_FALSE(unkept->read(Read::CallAfresh)->initialUserNamespace);
  close(trigger);
  close(done);
  waitpid(other, nullptr, 0);
}

// A child that waits for a byte and then runs sleep, as root or as an unprivileged user.
pid_t childThatExecs(bool privileged, int& trigger) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[1]);
    if (!privileged && (syscall(SYS_setresgid, 1000, 1000, 1000) != 0 ||
                        syscall(SYS_setresuid, 1000, 1000, 1000) != 0)) {
      _exit(1);
    }
    char byte;
    if (read(p[0], &byte, 1) != 1) _exit(0);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[0]);
  trigger = p[1];
  return pid;
}

// Reads fresh until the child runs another program than `before`.
std::string executableAfterExec(pid_t pid, const std::string& before) {
  for (int i = 0; i < 500; ++i) {
    auto fresh = readProcess(pid);
    if (fresh && fresh->executable != before && !fresh->executable.empty()) {
      return fresh->executable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return before;
}

TEST(ProcessInfoRootTest, TheExecutableIsKeptBetweenExecsUnlessItMayChangeOtherwise) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  struct Row {
    const char* name;
    bool privileged;
    bool approved;       // the exec announced as the source does before it answers
    bool mayChange;      // told that the process may replace its executable (PR_SET_MM)
    bool keptAfterExec;  // the old executable still read after the exec
  };
  // An unannounced exec stands for any change the source was not told of: only a process that
  // may replace its executable without an exec has it read afresh.
  const Row rows[] = {
      {"announced exec", false, true, false, false},
      {"unannounced exec, no capabilities", false, false, false, true},
      {"unannounced exec, capabilities", true, false, false, true},
      {"executable may change, capabilities", true, false, true, false},
      {"executable may change, no capabilities", false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int trigger = -1;
    const pid_t pid = childThatExecs(row.privileged, trigger);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its identity taken
    auto files = ProcessFiles::open(pid);
    ASSERT_NE(files, nullptr);
    auto before = files->read();
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->executable.empty());
    if (row.approved) files->execAllowed();
    if (row.mayChange) files->executableMayChange();
    ASSERT_EQ(write(trigger, "x", 1), 1);
    const std::string after = executableAfterExec(pid, before->executable);
    EXPECT_NE(after, before->executable);
    auto read = files->read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->executable, row.keptAfterExec ? before->executable : after);
    if (row.approved) {
      // Until the notice, every read is fresh; after it, the new one is kept.
      files->execNoticed();
      auto noticed = files->read();
      ASSERT_TRUE(noticed);
      EXPECT_EQ(noticed->executable, after);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(trigger);
  }
}

// A child's executable is taken from its parent's kept one, which only an exec under way (or
// an executable that may change without one) keeps from standing for it. The "parent" here
// runs this program and the "child" sleep, so what each read gives shows where it came from.
TEST(ProcessInfoRootTest, AChildTakesItsParentsExecutableOnlyWhileThatIsSettled) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  Child parentProcess({});
  ASSERT_GT(parentProcess.pid(), 0);
  auto parent = ProcessFiles::open(parentProcess.pid());
  ASSERT_NE(parent, nullptr);
  auto own = parent->read(ProcessFiles::Read::Call);
  ASSERT_TRUE(own);
  const auto childRuns = [&](const std::function<void()>& before) {
    int trigger = -1;
    const pid_t pid = childThatExecs(false, trigger);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return std::string();
    EXPECT_EQ(write(trigger, "x", 1), 1);
    const std::string real = executableAfterExec(pid, own->executable);
    EXPECT_NE(real, own->executable);
    auto files = ProcessFiles::open(pid);
    std::string seen;
    if (files) {
      before();
      files->inheritExecutable(*parent);
      auto read = files->read(ProcessFiles::Read::Call);
      if (read) seen = read->executable;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(trigger);
    return seen;
  };
  EXPECT_EQ(childRuns([] {}), own->executable) << "settled: taken";
  EXPECT_EQ(childRuns([&] { parent->execAllowed(); }), "/usr/bin/sleep")
      << "an exec of the parent under way: read";
  parent->execNoticed();
  parent->read(ProcessFiles::Read::Call);
  EXPECT_EQ(childRuns([] {}), own->executable) << "settled again";
  EXPECT_EQ(childRuns([&] { parent->executableMayChange(); }), "/usr/bin/sleep")
      << "the parent may replace its executable";
}

// The check of an exec at its notice gives the executable that is then kept, unless another
// exec, or a change of the executable without one, came after the notice. The paths given are
// made up, so that what a read shows tells where it came from.
TEST(ProcessInfoRootTest, AnExecCheckedAtItsNoticeGivesTheExecutable) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  Child process({});
  ASSERT_GT(process.pid(), 0);
  auto files = ProcessFiles::open(process.pid());
  ASSERT_NE(files, nullptr);
  const auto executable = [&] {
    auto s = files->read(ProcessFiles::Read::Call);
    return s ? s->executable : std::string();
  };
  const std::string real = executable();
  ASSERT_FALSE(real.empty());
  struct Row {
    const char* name;
    std::function<void()> afterNotice;
    bool given;
  };
  const std::vector<Row> rows = {
      {"nothing after the notice", [] {}, true},
      {"another exec approved", [&] { files->execAllowed(); }, false},
      {"the executable may change", [&] { files->executableMayChange(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    files->execAllowed();
    const std::uint64_t noticed = files->execNoticed();
    row.afterNotice();
    files->execVerified("/checked/" + std::string(row.name), noticed);
    EXPECT_EQ(executable(), row.given ? "/checked/" + std::string(row.name) : real);
    files->execNoticed();  // the other exec's notice, where there was one
  }
}

// Every thread runs its process's executable: a thread's files take the process's while it is
// settled, and a thread's read of it is kept for the process. The "thread" here is one of this
// program's, and the process runs sleep, so what each read gives shows where it came from.
TEST(ProcessInfoRootTest, AThreadTakesItsProcesssSettledExecutable) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a child's identity needs root";
  std::shared_ptr<const ProcessFiles> thread;
  std::promise<void> opened, done;
  std::thread other([&] {
    thread = ProcessFiles::openThread(static_cast<pid_t>(syscall(SYS_gettid)));
    opened.set_value();
    done.get_future().wait();
  });
  opened.get_future().wait();
  ASSERT_NE(thread, nullptr);
  const std::string own = thread->read(ProcessFiles::Read::Call)->executable;
  int trigger = -1;
  const pid_t pid = childThatExecs(false, trigger);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(trigger, "x", 1), 1);
  const std::string real = executableAfterExec(pid, own);
  ASSERT_NE(real, own);
  auto files = ProcessFiles::open(pid);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->read(ProcessFiles::Read::Call)->executable, real);
  thread->useProcess(files);
  const auto seen = [&] { return thread->read(ProcessFiles::Read::Call)->executable; };
  EXPECT_EQ(seen(), real) << "settled: the process's";
  files->execAllowed();
  EXPECT_EQ(seen(), own) << "an exec under way: read";
  files->execNoticed();
  EXPECT_EQ(seen(), own) << "nothing kept: read";
  EXPECT_EQ(files->read(ProcessFiles::Read::Call)->executable, own) << "and kept for the process";
  files->executableMayChange();
  EXPECT_EQ(seen(), own);
  EXPECT_EQ(files->read(ProcessFiles::Read::Call)->executable, real)
      << "may change without an exec: read";
  done.set_value();
  other.join();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(trigger);
}

TEST(ProcessInfoRootTest, AThreadHasFilesOfItsOwnThatNameItsProcess) {
  auto process = ProcessFiles::open(getpid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(ProcessFiles::openThread(getpid()), nullptr) << "a main thread is no other thread";
  auto main = process->read();
  ASSERT_TRUE(main);
  pid_t tid = 0;
  std::shared_ptr<const ProcessFiles> asProcess, ofThread;
  std::optional<ProcessSnapshot> seen;
  std::thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    asProcess = ProcessFiles::open(tid);
    ofThread = ProcessFiles::openThread(tid);
    if (ofThread) seen = ofThread->read(ProcessFiles::Read::Call);
  }).join();
  EXPECT_NE(tid, getpid());
  EXPECT_EQ(asProcess, nullptr) << "a thread's id opens no process's files";
  ASSERT_NE(ofThread, nullptr);
  EXPECT_TRUE(ofThread->isThread());
  ASSERT_TRUE(seen);
  // Its process's pid, token and program, as a call of the main thread has them.
  EXPECT_EQ(seen->pid, getpid());
  EXPECT_EQ(seen->token, main->token);
  EXPECT_EQ(seen->executable, main->executable);
  EXPECT_FALSE(ofThread->read(ProcessFiles::Read::Call))
      << "a thread that is gone reads as nothing";
}

// A report the connector carries of an exec by a process since gone is told apart from the
// process that has its pid now: here the pid is handed on at once (as root, through
// ns_last_pid), as a machine that runs through its pids does in time. Run alone, as the other
// tests that hand pids on.
TEST(ConnectorPidHandOnRootTest, AReportOfAnEarlierHolderOfThePidHappenedBeforeTheStart) {
  auto connector = ProcConnector::open();
  ASSERT_TRUE(connector) << std::strerror(connector.error());
  const auto run = [](const char* program, bool wait) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program, program, wait ? "5" : nullptr, nullptr);
      _exit(127);
    }
    return pid;
  };
  const pid_t first = run("/usr/bin/true", false);
  ASSERT_GT(first, 0);
  waitpid(first, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past a clock tick
  pid_t second = -1;
  for (int attempt = 0; attempt < 20 && second != first; ++attempt) {
    if (second > 0) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) GTEST_SKIP() << "ns_last_pid cannot be written here";
    std::fprintf(last, "%d", first - 1);
    std::fclose(last);
    second = run("/usr/bin/sleep", true);
  }
  if (second != first) {
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    GTEST_SKIP() << "other processes kept taking the pid first";
  }
  std::optional<ProcessToken> token;
  for (int i = 0; i < 100 && !token; ++i) token = tokenOf(second);
  ASSERT_TRUE(token);
  // Other processes may have held the pid between the two: the first exec is the true's, the
  // last the sleep's.
  std::vector<ProcConnector::Event> execs;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    connector->read([&](const ProcConnector::Event& e) {
      if (e.kind == ProcConnector::Event::Kind::Exec && e.pid == first) execs.push_back(e);
    });
    if (execs.size() >= 2 &&
        readLink("/proc/" + std::to_string(second) + "/exe") == "/usr/bin/sleep") {
      connector->read([&](const ProcConnector::Event& e) {
        if (e.kind == ProcConnector::Event::Kind::Exec && e.pid == first) execs.push_back(e);
      });
      break;
    }
  }
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  ASSERT_GE(execs.size(), 2u);
  EXPECT_TRUE(happenedBeforeStart(execs.front().at, *token)) << "the exec of /usr/bin/true";
  EXPECT_FALSE(happenedBeforeStart(execs.back().at, *token)) << "the exec of /usr/bin/sleep";
}

// A thread is seen asleep in its call, running (no call to tell), and gone once it has ended;
// only asleep in another call, or gone, has it certainly left a call.
TEST(ProcessInfoRootTest, AThreadIsSeenInTheCallItSleepsIn) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(0);
  }
  const pid_t spinner = fork();
  if (spinner == 0) {
    for (;;) asm volatile("" ::: "memory");
  }
  ASSERT_GT(sleeper, 0);
  ASSERT_GT(spinner, 0);
  ThreadCall asleep;
  for (int i = 0; i < 200 && asleep.state != ThreadCall::State::Blocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    asleep = threadCall(sleeper, sleeper);
  }
  EXPECT_EQ(asleep.state, ThreadCall::State::Blocked);
  EXPECT_EQ(asleep.call, SYS_read);
  EXPECT_EQ(threadCall(spinner, spinner).state, ThreadCall::State::Unknown);
  EXPECT_EQ(threadCall(spinner, sleeper).state, ThreadCall::State::Gone)
      << "not a thread of that process";
  EXPECT_TRUE(hasLeftCall(sleeper, sleeper, SYS_chdir));
  EXPECT_FALSE(hasLeftCall(sleeper, sleeper, SYS_read)) << "may be the same call";
  EXPECT_FALSE(hasLeftCall(spinner, spinner, SYS_chdir)) << "running: it may be in it";
  kill(spinner, SIGKILL);
  waitpid(spinner, nullptr, 0);
  close(gate[1]);
  waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(threadCall(sleeper, sleeper).state, ThreadCall::State::Gone);
  EXPECT_EQ(threadCall(spinner, spinner).state, ThreadCall::State::Gone);
  EXPECT_TRUE(hasLeftCall(sleeper, sleeper, SYS_read));
  close(gate[0]);
}

}  // namespace
}  // namespace tarn::platform::testing
