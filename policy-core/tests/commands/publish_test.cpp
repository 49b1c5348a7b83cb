/*
 * Drives policy publishing against a registry that the tests run themselves, with accounts and one
 * existing policy set up beforehand. Each run goes through a console helper that supplies input
 * and returns the status and both streams, which are mostly compared in full. Dry runs stop after
 * the bundle is packed; real runs continue with the account, the namespace and the upload. The
 * bundles are then opened and read entry by entry, from disk and from what the registry received.
 * The tests at the end call the username check and the bundle packing directly, without a
 * registry.
 */
#include "commands/publish.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry_command_run.h"
#include "commands/username.h"
#include "credential_store/credentials.h"
#include "secrets/MemorySecretStore.h"
#include "signing/bundle_archive.h"
#include "signing/bundle_files.h"
#include "support/bundle_builder.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using platform::MemorySecretStore;
using testing::ConsoleRun;
using testing::read_file;
using testing::run_console;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

struct Entry {
  std::string path;
  std::string data;
  unsigned mode;
  long mtime;
};

// The entries of a bundle, in order.
std::vector<Entry> entries_of(const std::vector<std::uint8_t>& bundle) {
  // A read error and the end of the archive both end the loop, so a damaged bundle shows up as a
  // short list. That is why the callers check the number of entries before they index it.
  std::vector<Entry> out;
  BundleArchive archive(bundle);
  EXPECT_TRUE(archive.open());
  for (;;) {
    auto entry = archive.next();
    // The outer test catches a failed read, the inner one the regular end of the archive.
    if (!entry || !*entry) break;
    // libarchive reuses its entry object for the next header, so mode, time and path are copied
    // out before the loop goes on.
    const unsigned mode = archive_entry_perm((*entry)->raw);
    const long mtime = static_cast<long>(archive_entry_mtime((*entry)->raw));
    std::string path = (*entry)->path;
    // The archive is read as a stream: the data belongs to the current entry and has to be taken
    // before next moves past it.
    out.push_back({std::move(path), *archive.read_data(), mode, mtime});
  }
  return out;
}

// Gives a file the same type as an uploaded bundle, so that the two can be compared byte for byte.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

// Appears once, before the first username prompt and on the error stream. The expected texts below
// put it in front of the whole dialogue, however many attempts follow.
const char* const kIntro =
    "Publishing requires a username (used as your policy namespace).\n"
    "Usernames are 2-39 characters, lowercase alphanumeric and hyphens, starting with a "
    "letter.\n\n";

// Gives each test its own registry, project directory, temporary directory and credential store.
// The command's relative paths and its bundle directories end up in the two directories held here.
class PublishIntegrationTest : public ::testing::Test {
 protected:
  // acme/base 1.0.0 is there to satisfy the dependency ^1. The accounts for tok-new and tok-fresh
  // have no username, which makes the command ask for one; tok-taken owns the name that a later
  // claim must fail on.
  void SetUp() override {
    registry_.publish("acme/base", "1.0.0", "schema_version: 1\n");
    registry_.add_account("tok-acme", {"a@example.test", "acme", std::nullopt});
    registry_.add_account("tok-alice", {"alice@example.test", "alice", std::nullopt});
    registry_.add_account("tok-new", {"new@example.test", std::nullopt, std::nullopt});
    registry_.add_account("tok-taken", {"t@example.test", "taken", std::nullopt});
    registry_.add_account("tok-fresh", {"f@example.test", std::nullopt, std::nullopt});
    write_file(dir_ / ".tarn/README.md", "# App\n");
  }

  void log_in(std::optional<std::string> token) {
    // A new store replaces the old one, so no login carries over from an earlier table row.
    // Without a token it stays empty, which is how being logged out is represented.
    store_ = std::make_unique<MemorySecretStore>();
    if (token) {
      // An ASSERT in a helper leaves the helper alone: the failure is recorded, but the calling
      // test carries on.
      ASSERT_TRUE(save_credentials(*store_, Credentials{"x@example.test", {}, token, {}}));
    }
  }

  // The paths are relative and resolve against the directory that cwd_ enters. An empty registry
  // argument selects the fixture's own registry.
  ConsoleRun publish(bool dry_run, std::string input = "", std::string registry = {}) {
    return run_console(
        [&](const Console& console) {
          return publish_policy(".tarn/policy.yml", ".tarn/README.md", dry_run,
                                registry.empty() ? registry_.url() : registry, store_.get(),
                                console);
        },
        std::move(input));
  }

  // The bundle directories made under the temporary directory so far.
  std::vector<fs::path> bundle_dirs() const {
    // Counts whatever lies in the temporary directory, so the test must not put files of its own
    // there.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }

  // The order of these members matters. tmpdir_ and cwd_ take their paths from tmp_ and dir_ and
  // so must come after them; destruction runs in reverse, which undoes the environment and the
  // working directory before the directories are removed.
  TestRegistry registry_;
  TempDir dir_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedCwd cwd_{dir_.path()};
  std::unique_ptr<MemorySecretStore> store_ = std::make_unique<MemorySecretStore>();
};

std::string policy_named(std::string_view name, std::string_view version,
                         std::string_view extra = "") {
  // Doubled braces are fmt's way of writing literal ones. The version is quoted so that YAML reads
  // 1.0 as text and not as a number. DryRunTable cuts the name and version back out of this text,
  // so its layout must not change on its own.
  return fmt::format("schema_version: 1\npublish: {{name: {}, version: '{}'}}\n{}", name, version,
                     extra);
}

// Dry runs: everything but the account and the upload.
TEST_F(PublishIntegrationTest, DryRunTable) {
  struct Case {
    std::string label;
    std::optional<std::string> policy;  // nothing: no file
    std::int32_t status;
    std::string err;  // a prefix when it ends in "..."
  };
  // Rows with a status of 0 must pack a bundle, the others must not. The pair abc/1x and 1abc/x
  // shows that a leading digit is allowed in the name but not in the namespace. A row in which the
  // reader refuses the text has a "Failed to parse" message; the remaining name and version errors
  // come from checks made after reading.
  const std::vector<Case> cases = {
      {"namespaced", policy_named("acme/app", "1.0.0"), 0, ""},
      {"a name part may start with a digit", policy_named("abc/1x", "1.0.0-rc.1"), 0, ""},
      {"with a registry dependency",
       policy_named("acme/app", "1.0.0", "dependencies:\n  acme/base: ^1\n"), 0, ""},
      {"no namespace", policy_named("mypolicy", "1.0.0"), 1,
       "error: Invalid policy name 'mypolicy': must be namespaced as 'author/name' (lowercase "
       "alphanumeric with hyphens)\n"},
      {"upper case, refused by the reader", policy_named("Acme/app", "1.0.0"), 1,
       "error: Failed to parse policy.yml: publish.name: ..."},
      {"a namespace starting with a digit", policy_named("1abc/x", "1.0.0"), 1,
       "error: Invalid policy name '1abc/x': must be namespaced as 'author/name' (lowercase "
       "alphanumeric with hyphens)\n"},
      {"a partial version", policy_named("acme/app", "1.0"), 1,
       "error: Invalid version '1.0': must be valid semantic version (e.g., 1.0.0)\n"},
      {"build metadata, refused by the reader", policy_named("acme/app", "1.0.0+build.5"), 1,
       "error: Failed to parse policy.yml: publish.version: ..."},
      {"a number beyond 65535", policy_named("acme/app", "70000.0.0"), 1,
       "error: Invalid version '70000.0.0': must be valid semantic version (e.g., 1.0.0)\n"},
      {"no publish section", std::string("schema_version: 1\n"), 1,
       "error: policy.yml has validation errors:\n  - Invalid publish name '': Policy must have "
       "'publish' block to be published\n"},
      {"a local dependency",
       policy_named("acme/app", "1.0.0", "dependencies:\n  l: {path: l.yml}\n"), 1,
       "error: policy.yml has validation errors:\n  - Policy with 'local' entries cannot be "
       "published\n"},
      {"a registry dependency that does not exist",
       policy_named("acme/app", "1.0.0", "dependencies:\n  acme/missing: ^1\n"), 1,
       "error: Registry dependency 'acme/missing' not found: Registry error: policy not found\n"},
      {"no policy file", std::nullopt, 1, "error: Policy file not found: policy.yml\n"},
      {"a policy that does not parse", std::string("schema_version: [\n"), 1,
       "error: Failed to parse policy.yml: ..."},
  };
  log_in(std::nullopt);  // a dry run needs no account
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing first keeps the previous row's policy from standing in for the row that has none.
    // Removing a file that is not there is not an error.
    fs::remove(dir_ / ".tarn/policy.yml");
    if (c.policy) write_file(dir_ / ".tarn/policy.yml", *c.policy);
    // Bundles from earlier rows stay in place, so a new one is recognised by the difference in
    // number.
    const std::size_t dirs_before = bundle_dirs().size();
    const ConsoleRun run = publish(true);
    EXPECT_EQ(run.status, c.status);
    // Three dots mark a message whose end is left open, such as a parser's own wording; they are
    // cut off before the comparison.
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    if (c.status != 0) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(bundle_dirs().size(), dirs_before);  // nothing packed
      continue;
    }
    // The summary names a new private directory holding the bundle.
    ASSERT_EQ(bundle_dirs().size(), dirs_before + 1);
    // 12 is the length of the label "  Bundle:   ", so at is where the path starts; it ends at the
    // line break.
    const std::size_t at = run.out.find("  Bundle:   ") + 12;
    const fs::path bundle = run.out.substr(at, run.out.find('\n', at) - at);
    // The bundle lies two levels down: the temporary directory, a directory of its own, then the
    // file. The next two checks require modes 0700 and 0600, so that other users can neither enter
    // nor read.
    EXPECT_EQ(bundle.parent_path().parent_path(), tmp_.path());
    EXPECT_EQ(fs::status(bundle.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(bundle).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // "name: " has 6 characters, and the name runs up to the first comma. For "{name: acme/app,
    // version: '1.0.0'}" this gives acme/app.
    const std::string name = c.policy->substr(c.policy->find("name: ") + 6,
                                              c.policy->find(',') - c.policy->find("name: ") - 6);
    // The quote is part of the search text, which makes it skip the "version: 1" inside
    // "schema_version: 1". The value starts 10 characters on and ends at "'}".
    const std::string version =
        c.policy->substr(c.policy->find("version: '") + 10,
                         c.policy->find("'}") - c.policy->find("version: '") - 10);
    EXPECT_EQ(run.out,
              "Dry run: policy validated and bundle created\n\n  Policy:   " + name + "@" +
                  version + "\n  Bundle:   " + bundle.string() +
                  "\n  Registry: " + registry_.url() +
                  "\n  README:   included\n\nTo publish for real, run without --dry-run\n");
    const std::vector<Entry> entries = entries_of(bytes_of(bundle));
    // An unsigned bundle holds the policy and the README, in this order, and no signature entry.
    // The policy must match the file byte for byte, so it is not parsed and written out again.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "policy.yml");
    EXPECT_EQ(entries[0].data, *c.policy);
    EXPECT_EQ(entries[1].path, "README.md");
    EXPECT_EQ(entries[1].data, "# App\n");
  }
  // No account was asked about.
  for (const auto& r : registry_.requests()) EXPECT_NE(r.path, "/api/v1/account");
}

// The README path is still passed to the command, but the file is missing. That is not an error:
// the summary drops its README line and the bundle holds the policy alone.
TEST_F(PublishIntegrationTest, DryRunWithoutReadme) {
  write_file(dir_ / ".tarn/policy.yml", policy_named("acme/app", "1.0.0"));
  fs::remove(dir_ / ".tarn/README.md");
  const ConsoleRun run = publish(true);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("README"), std::string::npos);
  const std::size_t at = run.out.find("  Bundle:   ") + 12;
  const std::vector<Entry> entries =
      entries_of(bytes_of(run.out.substr(at, run.out.find('\n', at) - at)));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "policy.yml");
  // Mode and time are fixed values. The file was written a moment ago, so a time of 0 shows that
  // its own timestamp is not carried into the bundle.
  EXPECT_EQ(entries[0].mode, 0644u);
  EXPECT_EQ(entries[0].mtime, 0);
}

// Real publishing: the account, the namespace, the upload.
TEST_F(PublishIntegrationTest, PublishTable) {
  // The prompts and their answers belong to the error stream, so out holds just the upload and
  // success lines.
  struct Case {
    std::string label;
    std::string policy;
    std::optional<std::string> token;
    std::string input;
    std::int32_t status;
    std::string out;
    std::string err;
  };
  const std::string url = registry_.url();
  // The rows share one registry and must run in this order. The first publishes acme/app 1.0.0,
  // which the last finds already there. The claim of alice-smith uses up the nameless tok-new
  // account, while tok-fresh ends without a name and can serve two rows. tok-stale was not
  // registered, so the registry refuses it. The claim row also shows that input is trimmed and
  // lower-cased before it is checked: "  Alice-Smith  " becomes alice-smith.
  const std::vector<Case> cases = {
      {"the account's own namespace", policy_named("acme/app", "1.0.0"), "tok-acme", "", 0,
       "Uploading acme/app@1.0.0 to " + url + "...\nPublished acme/app@1.0.0 successfully\n", ""},
      {"another namespace", policy_named("bob/tools", "1.0.0"), "tok-alice", "", 1, "",
       "error: Cannot publish under namespace 'bob': your username is 'alice'\n"
       "       Change the policy name to 'alice/tools' or log in as 'bob'\n"},
      {"not logged in", policy_named("acme/app", "1.0.1"), std::nullopt, "", 1, "",
       "error: Not logged in: run `tarn auth login` first\n"},
      {"a token the registry refuses", policy_named("acme/app", "1.0.1"), "tok-stale", "", 1, "",
       "error: Not logged in: run `tarn auth login` first\n"},
      {"a username claimed on the way", policy_named("alice-smith/app", "1.0.0"), "tok-new",
       "a\n9lives\nal_ice\nalice-\nal--ice\n  Alice-Smith  \n", 0,
       "Uploading alice-smith/app@1.0.0 to " + url +
           "...\nPublished alice-smith/app@1.0.0 successfully\n",
       std::string(kIntro) +
           "Choose a username: Username must be between 2 and 39 characters.\n"
           "Choose a username: Username must start with a letter.\n"
           "Choose a username: Username may only contain lowercase letters, digits, and "
           "hyphens.\n"
           "Choose a username: Username cannot end with a hyphen.\n"
           "Choose a username: Username cannot contain consecutive hyphens.\n"
           "Choose a username: Username 'alice-smith' claimed successfully.\n\n"},
      {"a username someone has, then none", policy_named("taken/app", "1.0.0"), "tok-fresh",
       "taken\n\n", 1, "",
       std::string(kIntro) +
           "Choose a username: error: username taken\nTry a different username.\n"
           "Choose a username: error: Username required: you must claim a username before "
           "publishing\n"},
      {"the end of input at the prompt", policy_named("taken/app", "1.0.0"), "tok-fresh", "", 1, "",
       std::string(kIntro) +
           "Choose a username: error: Username required: you must claim a username before "
           "publishing\n"},
      {"a version that exists", policy_named("acme/app", "1.0.0"), "tok-acme", "", 1,
       "Uploading acme/app@1.0.0 to " + url + "...\n",
       "error: Upload failed: Server returned 409 Conflict: "
       R"({"error":"version exists","message":"version exists"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir_ / ".tarn/policy.yml", c.policy);
    // Each row gets a store of its own, so the row without a token is logged out even though the
    // row before it was not.
    log_in(c.token);
    const ConsoleRun run = publish(false, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // What was uploaded is the bundle that was written, with the policy bytes as they were.
  const std::vector<std::uint8_t> uploaded = registry_.uploaded("acme/app", "1.0.0");
  // The last row's upload was refused, so what the registry holds must still be the bundle of the
  // first row.
  const std::vector<Entry> entries = entries_of(uploaded);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, policy_named("acme/app", "1.0.0"));
  bool found = false;
  for (const fs::path& d : bundle_dirs()) {
    // The file name joins namespace, name and version with hyphens. More than one run may have
    // packed a file of this name, so it is enough that one of them equals the upload.
    if (fs::exists(d / "acme-app-1.0.0.tarnpolicy") &&
        bytes_of(d / "acme-app-1.0.0.tarnpolicy") == uploaded) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  for (const auto& r : registry_.requests()) {
    // Account and claim requests are passed over; the headers below are required of uploads.
    if (r.method != "PUT") continue;
    EXPECT_EQ(r.headers.at("Content-Type"), "application/gzip");
    EXPECT_EQ(r.headers.at("X-Tarn-Version"), "0.1.0");
    EXPECT_TRUE(r.headers.at("Authorization").starts_with("Bearer tok-"));
  }
}

TEST_F(PublishIntegrationTest, RegistryTextsAreShownSafely) {
  write_file(dir_ / ".tarn/policy.yml", policy_named("acme/app", "2.0.0"));
  log_in("tok-acme");
  // The route replaces the registry's normal answer with a body that holds an escape sequence for
  // moving the cursor and a carriage return. Printed as they are, these would let the server's
  // text overwrite lines on the terminal.
  registry_.override_route("PUT /api/v1/policies/acme/app/2.0.0",
                           [](const httplib::Request&, httplib::Response& res) {
                             res.status = 409;
                             res.set_content("version exists\x1b[1A\r", "text/plain");
                           });
  // The trailing slash is deliberate: joined carelessly, it would put a double slash into the
  // request paths checked below.
  const ConsoleRun run = publish(false, "", registry_.url() + "/");
  EXPECT_EQ(run.status, 1);
  // The escape character and the carriage return are each replaced by U+FFFD, written here as the
  // bytes EF BF BD. The "[1A" after the escape is plain text and stays, harmless without it.
  EXPECT_EQ(run.err,
            "error: Upload failed: Server returned 409 Conflict: version "
            "exists\xEF\xBF\xBD[1A\xEF\xBF\xBD\n");
  // The account and upload requests went without the trailing '/'.
  bool put = false;
  for (const auto& r : registry_.requests()) {
    // The value follows the latest PUT, so with no upload at all it stays false and the check at
    // the end fails.
    if (r.method == "PUT") put = r.path == "/api/v1/policies/acme/app/2.0.0";
    if (r.method == "GET" && r.path.ends_with("account")) {
      EXPECT_EQ(r.path, "/api/v1/account");
    }
  }
  EXPECT_TRUE(put);
}

TEST_F(PublishIntegrationTest, UnreachableRegistry) {
  write_file(dir_ / ".tarn/policy.yml", policy_named("acme/app", "1.0.0"));
  log_in("tok-acme");
  // This is a loopback port on which nothing is expected to listen, so the connection fails
  // without leaving the machine.
  const ConsoleRun run = publish(false, "", "http://127.0.0.1:9");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: Upload failed: Failed to reach registry: ")) << run.err;
  // The failure comes before packing: an unreachable registry leaves no bundle directory behind.
  EXPECT_TRUE(bundle_dirs().empty());
}

TEST(UsernameRule, Table) {
  // An empty second value means that the name is acceptable. Lengths 2 and 39 pass while 1 and 40
  // fail, which pins both limits. Each rejected name breaks one rule, so the expected message does
  // not depend on the order of the checks, except for "-ab", "9lives" and the like, where the
  // start is what counts.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ab", std::nullopt},
      {std::string(39, 'a'), std::nullopt},
      {"a-b-1", std::nullopt},
      {"a", "Username must be between 2 and 39 characters."},
      {std::string(40, 'a'), "Username must be between 2 and 39 characters."},
      {"-ab", "Username must start with a letter."},
      {"9lives", "Username must start with a letter."},
      {"al ice", "Username may only contain lowercase letters, digits, and hyphens."},
      {"alice-", "Username cannot end with a hyphen."},
      {"al--ice", "Username cannot contain consecutive hyphens."},
  };
  for (const auto& [candidate, problem] : cases) {
    EXPECT_EQ(username_problem(candidate), problem) << candidate;
  }
}

// The bundle file is made anew in its directory: a name planted there beforehand, a link
// above all, is never written through.
TEST(PublishBundle, NeverWritesThroughAPlantedName) {
  TempDir dir;
  write_file(dir / "policy.yml", policy_named("acme/app", "1.0.0"));
  write_file(dir / "victim", "keep me");
  fs::create_directory(dir / "out");
  // The link must carry exactly the name that packing would choose for acme/app 1.0.0. With
  // another name the packing would succeed and the test would fail at the next assertion.
  fs::create_symlink(dir / "victim", dir / "out/acme-app-1.0.0.tarnpolicy");
  auto packed = create_unsigned_bundle_in(dir / "policy.yml", std::nullopt, dir / "out");
  ASSERT_FALSE(packed);
  // The existing name is reported as an IO error; it is neither followed nor replaced by a new
  // file.
  EXPECT_EQ(packed.error().kind, PublishError::Kind::Io);
  EXPECT_TRUE(packed.error().to_string().starts_with("IO error: ")) << packed.error().to_string();
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  // is_symlink looks at the link itself and not at its target, so this shows that the planted
  // entry was left in place.
  EXPECT_TRUE(fs::is_symlink(dir / "out/acme-app-1.0.0.tarnpolicy"));
}

TEST(PublishBundle, ErrorsAndSignedBundles) {
  TempDir dir;
  // The error is compared as a prefix, which leaves the parser's own wording after "Failed to
  // parse policy: " open.
  const struct {
    std::string policy;
    std::string error;
  } cases[] = {
      {"schema_version: [\n", "Failed to parse policy: "},
      {"schema_version: 1\n",
       "Policy validation failed: Invalid publish name '': Policy must "
       "have 'publish' block to be published"},
      {policy_named("x", "1.0.0"),
       "Invalid policy name: 'x' must be namespaced as 'author/name' "
       "(lowercase alphanumeric with hyphens)"},
      {policy_named("a/b", "1.0"),
       "Invalid policy version: '1.0' is not a valid semantic "
       "version"},
  };
  for (const auto& c : cases) {
    write_file(dir / "policy.yml", c.policy);
    // The output goes into the directory that holds the policy, so anything a failed attempt
    // leaves behind is counted below.
    auto packed = create_unsigned_bundle_in(dir / "policy.yml", std::nullopt, dir.path());
    ASSERT_FALSE(packed) << c.policy;
    EXPECT_TRUE(packed.error().to_string().starts_with(c.error)) << packed.error().to_string();
  }
  auto missing = create_unsigned_bundle_in(dir / "none.yml", std::nullopt, dir.path());
  EXPECT_EQ(missing.error().to_string(), "Policy file not found: " + (dir / "none.yml").string());
  // The one entry is policy.yml: neither the refused policies nor the missing one left a bundle or
  // a partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  write_file(dir / "policy.yml", policy_named("acme/app", "1.2.0"));
  write_file(dir / "README.md", "read me");
  // The result carries both the bundle's bytes and the path it was written to; the checks below
  // use the two in turn.
  auto signed_bundle = create_bundle_with_key(dir / "policy.yml", dir / "README.md", dir.path(),
                                              testing::fixture_signing_key());
  ASSERT_TRUE(signed_bundle) << signed_bundle.error().to_string();
  const std::vector<Entry> entries = entries_of(signed_bundle->bundle);
  // Signing adds a SIGNATURE entry between the policy and the README, where the unsigned bundles
  // above have two entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "policy.yml");
  EXPECT_EQ(entries[1].path, "SIGNATURE");
  EXPECT_EQ(entries[2].path, "README.md");
  // The fixture's public key has to belong to the signing key used above. A successful check also
  // returns the policy's name and version, which must match the policy that was packed.
  auto verified = verify_bundle_signature(signed_bundle->bundle, testing::fixture_public_key());
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->policy_name, "acme/app");
  EXPECT_EQ(verified->policy_version, "1.2.0");
  // The file on disk must equal the bytes in the result, so that verifying one speaks for the
  // other.
  EXPECT_EQ(bytes_of(signed_bundle->bundle_path), signed_bundle->bundle);
}

}  // namespace
}  // namespace tarn::policy::commands
