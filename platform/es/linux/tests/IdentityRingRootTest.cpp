// Lookups run by the kernel under a session process's credentials, without the thread taking
// them: each identity sees exactly what it may, however many identities one thread acts for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/IdentityRing.h"

namespace tarn::platform::testing {
namespace {

namespace fs = std::filesystem;

ProcessSnapshot identity(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups) {
  ProcessSnapshot p;
  p.ruid = p.euid = p.suid = p.fsuid = uid;
  p.rgid = p.egid = p.sgid = p.fsgid = gid;
  p.groups = std::move(groups);
  return p;
}

// What a lookup gave: the file, an error, or "not here" (EAGAIN: switch identity instead).
std::string outcome(const ProcessSnapshot& p, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  auto fd = openAsProcess(p, AT_FDCWD, path.c_str(), how);
  if (fd) return "found";
  return fd.error() == EAGAIN ? "not here" : std::string("errno ") + std::to_string(fd.error());
}

class IdentityRingRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
    char tmpl[] = "/tmp/tarn-ring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    // Searchable only by its owner, 4100; and only by the group 4200.
    ownerOnly_ = root_ + "/owner";
    groupOnly_ = root_ + "/group";
    for (const auto& [dir, mode] : {std::pair{ownerOnly_, 0700}, {groupOnly_, 0070}}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(close(open((dir + "/f").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
      ASSERT_EQ(chown(dir.c_str(), 4100, 4200), 0);
      ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(mode)), 0);
    }
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs f on a thread prepared as the source's workers are.
  template <typename F>
  void onWorker(F f) {
    std::thread([&] {
      ASSERT_EQ(prepareWorkerThread(), 0);
      f();
    }).join();
  }

  std::string root_, ownerOnly_, groupOnly_;
};

TEST_F(IdentityRingRootTest, EachIdentitySeesWhatItMayAndNoMore) {
  const ProcessSnapshot owner = identity(4100, 4100, {});
  const ProcessSnapshot member = identity(4300, 4300, {4200});
  const ProcessSnapshot stranger = identity(65534, 65534, {});
  onWorker([&] {
    if (outcome(stranger, root_) == "not here") GTEST_SKIP() << "io_uring is unavailable here";
    struct Row {
      const ProcessSnapshot* who;
      std::string path;
      std::vector<std::string> expected;  // a refusal may also be left to the switch
    };
    const Row rows[] = {
        {&owner, ownerOnly_ + "/f", {"found"}},
        {&stranger, ownerOnly_ + "/f", {"errno 13", "not here"}},
        {&member, ownerOnly_ + "/f", {"errno 13", "not here"}},
        {&member, groupOnly_ + "/f", {"found"}},
        {&owner, groupOnly_ + "/f", {"errno 13", "not here"}},  // the owner's bits are 0
        {&stranger, groupOnly_ + "/f", {"errno 13", "not here"}},
        {&stranger, root_ + "/missing", {"errno 2"}},
        {&stranger, root_ + "/missing/deeper", {"errno 2"}},
        {&owner, ownerOnly_ + "/f/under-a-file", {"errno 20", "not here"}},
        {&owner, ownerOnly_ + "/f", {"found"}},  // the owner again after the others
    };
    for (const Row& row : rows) {
      struct stat st {};
      stat(row.path.c_str(), &st);  // in the kernel's caches, missing or not, as searched names are
      const std::string got = outcome(*row.who, row.path);
      EXPECT_NE(std::find(row.expected.begin(), row.expected.end(), got), row.expected.end())
          << row.path << " as " << row.who->fsuid << ": " << got;
    }
  });
}

TEST_F(IdentityRingRootTest, IdentitiesBeyondTheKeptOnesAreRegisteredAgain) {
  onWorker([&] {
    const ProcessSnapshot owner = identity(4100, 4100, {});
    if (outcome(owner, root_) == "not here") GTEST_SKIP() << "io_uring is unavailable here";
    for (std::uint32_t uid = 5000; uid < 5040; ++uid) {
      EXPECT_NE(outcome(identity(uid, uid, {}), ownerOnly_ + "/f"), "found") << uid;
      if (uid % 7 == 0) {
        EXPECT_EQ(outcome(owner, ownerOnly_ + "/f"), "found") << uid;
      }
    }
    EXPECT_EQ(outcome(owner, ownerOnly_ + "/f"), "found");
  });
}

TEST_F(IdentityRingRootTest, LeavesCreatingOpensAndThreadsActingForAProcessToTheSwitch) {
  onWorker([&] {
    const ProcessSnapshot owner = identity(4100, 4100, {});
    open_how how{};
    how.flags = O_CREAT | O_WRONLY;
    how.mode = 0600;
    auto created = openAsProcess(owner, AT_FDCWD, (root_ + "/new").c_str(), how);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), EAGAIN);
    EXPECT_FALSE(fs::exists(root_ + "/new"));

    const ProcessSnapshot acting = identity(4400, 4400, {});
    CredentialScope scope(acting);
    ASSERT_EQ(scope.error(), 0);
    EXPECT_EQ(outcome(identity(4500, 4500, {}), ownerOnly_ + "/f"), "not here");
  });
}

}  // namespace
}  // namespace tarn::platform::testing
