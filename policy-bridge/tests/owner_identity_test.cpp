// Sessions created for an owner: every file of the session is read and written with the owner's
// rights, so a root daemon reveals and changes nothing the owner could not.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session_functions.h"
#include "support/temp_dir.h"

namespace tarn::bridge {
namespace {

using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

// The ids need no account on the machine, since chown takes plain numbers.
constexpr std::uint32_t kUser = 4741;
constexpr std::uint32_t kUserGroup = 4742;
// Text that would betray itself in an error message; the exact comparisons below fail if any part
// of it is quoted.
const std::string kSecret = "root:$6$salt$hash:19000:0:99999:7:::\n";

// A project of the user's, beside a file that only root may read.
struct Fixture {
  // The paths below are built from this member during initialization, so it must stay declared
  // first.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path project = home / "p";
  fs::path policy_file = project / ".tarn" / "policy.yml";
  fs::path secret = dir / "shadow";

  explicit Fixture(const std::string& policy) {
    // The owner must be able to search the top directory. Otherwise each path below it would be
    // refused for that reason, and the cases could not be told apart.
    fs::permissions(dir.path(), fs::perms(0755));
    write_file(policy_file, policy);
    write_file(secret, kSecret);
    fs::permissions(secret, fs::perms(0600));
    // The owner gets the directories as well as the policy file, so it can also replace the file.
    // The secret is left out and stays with the user that runs the test.
    for (const fs::path& p : {home, project, policy_file.parent_path(), policy_file}) {
      EXPECT_EQ(::chown(p.c_str(), kUser, kUserGroup), 0);
    }
  }

  // Keeps the project, home and user the same, so that tests vary just the policy path, the mode
  // and the owner.
  std::unique_ptr<SessionPolicyResult> create(const fs::path& path, FfiSandboxMode mode,
                                              std::optional<FfiIdentity> owner) const {
    return create_session("S", path.string(), project.string(), home.string(), "u", "", mode,
                          std::move(owner));
  }
};

const FfiIdentity kOwner{kUser, kUserGroup, {}};

TEST(CreateSessionRootTest, ErrorsQuoteNothingTheOwnerCouldNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  Fixture f("schema_version: 1\n");
  // The owner's own policy names the secret as a dependency, which would be an indirect way to
  // have it read by root.
  write_file(f.project / "dep.yml",
             "schema_version: 1\ndependencies:\n  base: {path: " + f.secret.string() + "}\n");
  struct Case {
    fs::path policy;
    std::string error;
  };
  // A file in a directory the owner may not search exists all the same: not "No policy file".
  const fs::path hidden = f.dir / "private" / "policy.yml";
  write_file(hidden, "schema_version: 1\n");
  // Root keeps this directory for itself, so the owner cannot reach the file although it exists.
  fs::permissions(hidden.parent_path(), fs::perms(0700));
  // The secret is tried directly and through a dependency, and both give the same error about the
  // secret. An unreachable file and an absent one must be told apart: the third is a refused read,
  // the fourth a missing policy.
  const Case cases[] = {
      {f.secret, "Parse error in " + f.secret.string() + ": Permission denied"},
      {f.project / "dep.yml", "Parse error in " + f.secret.string() + ": Permission denied"},
      {hidden, "Cannot read " + hidden.string() + ": Permission denied"},
      {f.dir / "none.yml", "No policy file found at " + (f.dir / "none.yml").string() +
                               ". Run `tarn init` to create one."},
  };
  for (const Case& c : cases) {
    auto result = f.create(c.policy, FfiSandboxMode::Sandbox, kOwner);
    EXPECT_FALSE(result->take_handle());
    EXPECT_EQ(result->take_error(), c.error) << c.policy;
  }
}

TEST(CreateSessionRootTest, TheOwnersSessionLearnsIntoTheOwnersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  Fixture f("schema_version: 1\n");
  // A mode set on purpose, so that a rewrite which fell back to default permissions would show
  // below.
  ASSERT_EQ(::chmod(f.policy_file.c_str(), 0640), 0);
  auto result = f.create(f.policy_file, FfiSandboxMode::Observe, kOwner);
  auto handle = result->take_handle();
  ASSERT_TRUE(handle) << result->take_error().value_or("");
  // No rule covers this path, so observe mode allows the write, marks it as observed and learns a
  // rule from it.
  EXPECT_EQ(session_eval_filesystem(*handle, "/opt/data/x", FfiFileOperation::Write, 1, "/bin/x"),
            (EvalResult{FfiDecision::Allow, true}));
  // The one override is the learned rule; the session added none itself.
  EXPECT_EQ(session_override_count(*handle), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(f.policy_file.c_str(), &st), 0);
  // Learning writes to the policy file, and afterwards it must still have the owner's uid, gid and
  // mode, not those of the root process.
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUserGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CreateSession, AnOwnerThatCannotBeTakenIsRefused) {
  Fixture f("schema_version: 1\n");
  // System calls that set ids take -1 to mean "leave unchanged", so accepting it as an owner could
  // leave the process with its own rights.
  auto invalid = f.create(f.policy_file, FfiSandboxMode::Sandbox,
                          FfiIdentity{static_cast<std::uint32_t>(-1), kUserGroup, {}});
  EXPECT_EQ(invalid->take_error(), "invalid owner identity: uid -1");
  EXPECT_FALSE(invalid->take_handle());
  // Root may act as uid 0, so this refusal can be seen just when the test runs as another user.
  if (::geteuid() != 0) {
    auto other = f.create(f.policy_file, FfiSandboxMode::Sandbox, FfiIdentity{0, 0, {}});
    EXPECT_EQ(other->take_error(), "cannot act as uid 0 gid 0: the process is not root");
  }
}

}  // namespace
}  // namespace tarn::bridge
