// A worker thread takes a session process's identity and gives it back, also around a decision.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "es/linux/CredentialScope.h"

namespace tarn::platform::testing {
namespace {

// The calling thread's identity, read with raw calls (per thread, not per process).
struct Identity {
  uid_t ruid = 0, euid = 0, fsuid = 0;
  gid_t rgid = 0, egid = 0, fsgid = 0;
  std::vector<gid_t> groups;
  mode_t umask = 0;
  std::uint64_t effective = 0;

  static Identity now() {
    Identity id;
    uid_t suid;
    gid_t sgid;
    syscall(SYS_getresuid, &id.ruid, &id.euid, &suid);
    syscall(SYS_getresgid, &id.rgid, &id.egid, &sgid);
    id.fsuid = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
    id.fsgid = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
    const long n = syscall(SYS_getgroups, 0, nullptr);
    id.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) syscall(SYS_getgroups, n, id.groups.data());
    id.umask = ::umask(0);
    ::umask(id.umask);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    syscall(SYS_capget, &header, caps);
    id.effective = caps[0].effective | (static_cast<std::uint64_t>(caps[1].effective) << 32);
    return id;
  }
  bool operator==(const Identity&) const = default;
};

ProcessSnapshot process(std::uint32_t uid, std::uint32_t gid) {
  ProcessSnapshot p;
  p.ruid = p.euid = p.suid = p.fsuid = uid;
  p.rgid = p.egid = p.sgid = p.fsgid = gid;
  p.groups = {gid, 4242};
  p.umask = 077;
  return p;
}

TEST(CredentialScopeRootTest, TakesTheProcessIdentityAndGivesItBackAroundDecisions) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  constexpr std::uint64_t kChown = 1ull << CAP_CHOWN;
  struct Row {
    const char* name;
    ProcessSnapshot process;
  };
  std::vector<Row> rows;
  rows.push_back({"an ordinary user", process(65534, 65534)});
  {
    ProcessSnapshot p = process(1000, 1000);
    p.fsuid = 0;  // its saved uid as fsuid: only a capability allows that from here
    p.suid = 0;
    p.fsgid = 4242;
    rows.push_back({"file-system ids apart from the effective ones", p});
  }
  {
    ProcessSnapshot p = process(0, 0);
    p.groups = {};
    p.effectiveCapabilities = kChown;
    rows.push_back({"root with one capability", p});
  }
  {
    ProcessSnapshot p = process(0, 0);
    p.effectiveCapabilities = ~0ull;
    p.initialUserNamespace = false;
    rows.push_back({"root of its own user namespace", p});
  }
  {
    // A session of root's: only the umask is its own.
    const Identity self = Identity::now();
    ProcessSnapshot p = process(self.euid, self.egid);
    p.groups.assign(self.groups.begin(), self.groups.end());
    p.effectiveCapabilities = self.effective;
    rows.push_back({"the daemon's own identity", p});
  }

  using Creates = CredentialScope::Creates;
  for (const auto& [row, creates] :
       [&] {
         std::vector<std::pair<Row, Creates>> both;
         for (const Row& r : rows) {
           both.emplace_back(r, Creates::Files);
           both.emplace_back(r, Creates::Nothing);
         }
         return both;
       }()) {
    SCOPED_TRACE(row.name);
    SCOPED_TRACE(creates == Creates::Files ? "makes files" : "makes nothing");
    // A worker of its own: the umask is per thread only once it unshared its fs attributes.
    std::thread([&] {
      ASSERT_EQ(prepareWorkerThread(), 0);
      const Identity daemon = Identity::now();
      const ProcessSnapshot& p = row.process;
      const auto expectProcess = [&] {
        const Identity inside = Identity::now();
        EXPECT_EQ(inside.ruid, daemon.ruid) << "the real ids stay the daemon's";
        EXPECT_EQ(inside.euid, p.euid);
        EXPECT_EQ(inside.fsuid, p.fsuid);
        EXPECT_EQ(inside.rgid, daemon.rgid);
        EXPECT_EQ(inside.egid, p.egid);
        EXPECT_EQ(inside.fsgid, p.fsgid);
        std::vector<gid_t> groups(p.groups.begin(), p.groups.end());
        std::sort(groups.begin(), groups.end());  // as the kernel keeps them
        EXPECT_EQ(inside.groups, groups);
        // A scope that makes no file leaves the thread's umask alone.
        EXPECT_EQ(inside.umask, creates == Creates::Files ? p.umask : daemon.umask);
        EXPECT_EQ(inside.effective, p.initialUserNamespace ? p.effectiveCapabilities : 0);
      };
      {
        CredentialScope scope(p, creates);
        ASSERT_EQ(scope.error(), 0);
        expectProcess();
        {
          DaemonIdentity decision;
          EXPECT_EQ(Identity::now(), daemon) << "decisions are taken as the daemon";
          EXPECT_TRUE(decision.resume());
        }
        expectProcess();
        {
          DaemonIdentity refused;  // not resumed: the scope ends as the daemon's
        }
        EXPECT_EQ(Identity::now(), daemon);
      }
      EXPECT_EQ(Identity::now(), daemon);
      {
        DaemonIdentity outsideAnyScope;
        EXPECT_EQ(Identity::now(), daemon);
        EXPECT_TRUE(outsideAnyScope.resume());
        EXPECT_EQ(Identity::now(), daemon);
      }
    }).join();
  }
}

// While a worker acts for a process, that process's user cannot signal it: a SIGKILL to the
// thread would end the whole daemon.
TEST(CredentialScopeRootTest, TheProcessUserCannotSignalTheThreadActingForIt) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  const ProcessSnapshot p = process(65534, 65534);
  std::thread([&] {
    ASSERT_EQ(prepareWorkerThread(), 0);
    CredentialScope scope(p);
    ASSERT_EQ(scope.error(), 0);
    const pid_t daemon = getpid();
    const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t user = fork();
    if (user == 0) {
      if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        _exit(2);
      }
      // Signal 0: the permission check alone.
      _exit(syscall(SYS_tgkill, daemon, thread, 0) == -1 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(user, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }).join();
}

}  // namespace
}  // namespace tarn::platform::testing
