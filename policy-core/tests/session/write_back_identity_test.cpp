// The write-back of a root daemon, tried as the session's user would attack it. Every file access
// runs with the owner's rights, so the kernel refuses what the owner could not do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "parser/parser.h"
#include "session/session_policy.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

constexpr uid_t kUser = 4721;
constexpr gid_t kUserGroup = 4722;
constexpr uid_t kOtherUser = 4731;
const FsIdentity kOwner{kUser, kUserGroup, {}};
const std::string kPolicy = "schema_version: 1\n";

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

void give(const fs::path& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A user's home with a project whose policy file and directory are the user's; everything above
// the home may be entered by anyone.
struct UserProject {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path project = home / "p";
  fs::path tarn_dir = project / ".tarn";
  fs::path policy_file = tarn_dir / "policy.yml";

  UserProject() {
    fs::permissions(dir.path(), fs::perms(0755));
    write_file(policy_file, kPolicy);
    for (const fs::path& p : {home, project, tarn_dir, policy_file}) give(p, kUser, kUserGroup);
  }

  // A directory of root's beside the home, which the user may enter but not change.
  fs::path root_directory(const std::string& name) const {
    const fs::path path = dir / name;
    write_file(path / "policy.yml", kPolicy);
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  std::unique_ptr<SessionPolicy> session(const fs::path& policy_path) const {
    Policy policy;
    policy.schema_version = 1;
    VariableContext ctx{project, home, "u", "S1"};
    return SessionPolicy::create_with_context_and_path("S1", policy, ctx, policy_path.string(),
                                                       kOwner);
  }
  std::unique_ptr<SessionPolicy> session() const { return session(policy_file); }
};

PolicyOverride permanent(std::string path) {
  return PolicyOverride{Action::Allow, RuleLifetime::Permanent,
                        FilesystemOverride{std::move(path), FileOperations::all()}, std::nullopt};
}

class WriteBackIdentityRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  }
};

TEST_F(WriteBackIdentityRootTest, TheRewrittenFileIsTheOwnersAndKeepsItsMode) {
  UserProject p;
  ASSERT_EQ(::chmod(p.policy_file.c_str(), 0600), 0);
  auto s = p.session();
  ASSERT_TRUE(s->add_override(permanent("/a")));
  EXPECT_NE(read_file(p.policy_file).find("path: /a"), std::string::npos);
  EXPECT_EQ(owner_of(p.policy_file), (Owner{kUser, kUserGroup}));
  struct stat st {};
  ASSERT_EQ(::stat(p.policy_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The user swaps .tarn for a link to a root directory between the re-read and the write. As
// root, the write once landed a user-owned policy.yml in root's directory within a few tries.
TEST_F(WriteBackIdentityRootTest, ALinkSwappedInDuringTheWriteLeadsNowhere) {
  UserProject p;
  const fs::path target = p.root_directory("root-dir");
  const fs::path aside = p.project / ".tarn-real";
  auto s = p.session();

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(p.tarn_dir, aside, ec);
      fs::create_directory_symlink(target, p.tarn_dir, ec);
      std::this_thread::yield();
      fs::remove(p.tarn_dir, ec);
      fs::rename(aside, p.tarn_dir, ec);
    }
  });
  for (int i = 0; i < 300; ++i) (void)s->add_override(permanent("/t/" + std::to_string(i)));
  stop = true;
  swapper.join();

  EXPECT_EQ(names_in(target), std::set<std::string>{"policy.yml"});
  EXPECT_EQ(read_file(target / "policy.yml"), kPolicy);
  EXPECT_EQ(owner_of(target / "policy.yml"), (Owner{0, 0}));
  EXPECT_EQ(owner_of(target), (Owner{0, 0}));
  // With the real directory back in place, the write goes through.
  ASSERT_TRUE(s->add_override(permanent("/after")));
  EXPECT_NE(read_file(p.policy_file).find("path: /after"), std::string::npos);
}

// A link in the middle of the path leads to a directory of root's. As root, the write went
// through and the hand-over gave root's directory to the user.
TEST_F(WriteBackIdentityRootTest, ALinkInTheMiddleOfThePathGivesNothingAway) {
  UserProject p;
  const fs::path real = p.root_directory("root-project") / ".tarn";
  write_file(real / "policy.yml", kPolicy);
  fs::permissions(real, fs::perms(0755));
  fs::create_directory_symlink(real.parent_path(), p.home / "linked");
  give(p.home / "linked", kUser, kUserGroup);

  auto s = p.session(p.home / "linked" / ".tarn" / "policy.yml");
  auto result = s->add_override(permanent("/a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to write temp file: Permission denied");
  EXPECT_EQ(s->override_count(), 0u);
  EXPECT_EQ(owner_of(real), (Owner{0, 0}));
  EXPECT_EQ(owner_of(real / "policy.yml"), (Owner{0, 0}));
  EXPECT_EQ(read_file(real / "policy.yml"), kPolicy);
}

// A policy directory and file of a third user: as root they were both handed to the session's
// user. Now the user gets what their own rights allow, and the directory stays its owner's.
TEST_F(WriteBackIdentityRootTest, AThirdUsersDirectoryAndFileAreNotHandedOver) {
  struct Case {
    fs::perms directory_mode;
    bool written;  // whether the user may replace files in that directory
  };
  for (const Case c : {Case{fs::perms(0755), false}, Case{fs::perms(0777), true}}) {
    UserProject p;
    give(p.tarn_dir, kOtherUser, kOtherUser);
    give(p.policy_file, kOtherUser, kOtherUser);
    fs::permissions(p.tarn_dir, c.directory_mode);
    auto s = p.session();
    auto result = s->add_override(permanent("/a"));
    EXPECT_EQ(result.has_value(), c.written) << (result ? "" : result.error());
    EXPECT_EQ(owner_of(p.tarn_dir), (Owner{kOtherUser, kOtherUser}));
    const Owner file_owner = c.written ? Owner{kUser, kUserGroup} : Owner{kOtherUser, kOtherUser};
    EXPECT_EQ(owner_of(p.policy_file), file_owner);
  }
}

// The policy file replaced by a link to a file that only root may read: as root, the parse
// error quoted its first line.
TEST_F(WriteBackIdentityRootTest, ARootOnlyFileInPlaceOfThePolicyIsNotRead) {
  UserProject p;
  const fs::path secret = p.dir / "shadow";
  write_file(secret, "root:$6$salt$hash:19000:0:99999:7:::\n");
  fs::permissions(secret, fs::perms(0600));
  auto s = p.session();
  fs::remove(p.policy_file);
  fs::create_symlink(secret, p.policy_file);
  auto result = s->add_override(permanent("/a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read policy: Permission denied");
  EXPECT_EQ(read_file(secret), "root:$6$salt$hash:19000:0:99999:7:::\n");
}

}  // namespace
}  // namespace tarn::policy
