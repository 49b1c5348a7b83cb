/*
 * Checks yank_policy from end to end: it gets a credential store held in memory and the URL of a
 * TestRegistry, and the tests compare its exit status, its console text and the PATCH requests the
 * registry recorded. log_in has to run before yank_policy, because it creates the store whose
 * pointer is passed in. The registry's request log lasts for a whole test, so the table judges a
 * row by how much the log grew, not by its length. The other tests look at the registry's state
 * after a yank and its undo, at error bodies and at an address that does not answer.
 */
#include "commands/yank.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry_command_run.h"
#include "credential_store/credentials.h"
#include "registry_client/http_registry.h"
#include "secrets/MemorySecretStore.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

using platform::MemorySecretStore;
using testing::ConsoleRun;
using testing::run_console;
using testing::TestRegistry;

// None leaves the store empty and WithoutToken saves credentials with auth_token unset; both must
// stop the command before it sends a PATCH. WrongToken saves a token the registry has no account
// for, so the request does go out and comes back as 401.
enum class Account { None, WithoutToken, Valid, WrongToken };

struct YankCase {
  std::string label;
  Account account;
  std::string name;
  // Without a value the command looks up the latest version itself, which is 1.1.0 for acme/base.
  std::optional<std::string> version;
  bool undo;
  std::optional<std::string> reason;
  std::int32_t status;
  // Compared in full, final newline included. Success messages are expected here too, since
  // standard output has to stay empty.
  std::string err;
  std::optional<std::string> sent;  // "PATCH path body" of the request sent, if any
};

class YankIntegrationTest : public ::testing::Test {
 protected:
  // Two versions are published so that the latest, 1.1.0, differs from the 1.0.0 most rows name;
  // mixing up the two would change the path sent. The token matches the one log_in saves for
  // Account::Valid.
  void SetUp() override {
    registry_.publish("acme/base", "1.0.0", "schema_version: 1\n");
    registry_.publish("acme/base", "1.1.0", "schema_version: 1\n");
    registry_.add_account("tok-1", {"dev@example.test", "acme", std::nullopt});
  }

  // Replaces the store, so no credentials carry over from the previous table row, and a pointer
  // taken from store_ earlier is dead afterwards. It returns void because ASSERT_TRUE needs that.
  void log_in(Account account) {
    store_ = std::make_unique<MemorySecretStore>();
    if (account == Account::None) return;
    Credentials c{"dev@example.test", std::nullopt, std::nullopt, "acme"};
    if (account == Account::Valid) c.auth_token = "tok-1";
    if (account == Account::WrongToken) c.auth_token = "tok-stale";
    ASSERT_TRUE(save_credentials(*store_, c));
  }

  // The PATCH requests the registry received, as "PATCH {target} {body}".
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (const auto& r : registry_.requests()) {
      // Skipping other methods keeps the lookup of the latest version from counting as a yank.
      if (r.method != "PATCH") continue;
      out.push_back(r.method + " " + r.path + " " + r.body);
      EXPECT_EQ(r.headers.at("X-Tarn-Version"), "0.1.0");
    }
    return out;
  }

  TestRegistry registry_;
  std::unique_ptr<MemorySecretStore> store_;
};

TEST_F(YankIntegrationTest, Table) {
  // A row ending in nullopt must fail before a PATCH leaves; a row with status 1 and a path was
  // refused by the registry. Where no body is sent, the expected text ends in the space that
  // patches() puts before the body, as in the undo row, whose reason is dropped.
  const std::vector<YankCase> cases = {
      {"not logged in", Account::None, "acme/base", "1.0.0", false, std::nullopt, 1,
       "Not logged in. Run `tarn auth login` first.\n", std::nullopt},
      {"no token", Account::WithoutToken, "acme/base", "1.0.0", false, std::nullopt, 1,
       "No API token found. Run `tarn auth login` to re-authenticate.\n", std::nullopt},
      {"a name without a namespace", Account::Valid, "base", "1.0.0", false, std::nullopt, 1,
       "error: Policy name must be namespaced as 'author/name'\n", std::nullopt},
      {"yank with a reason", Account::Valid, "acme/base", "1.0.0", false, "bad \"rules\"", 0,
       "Yanked acme/base@1.0.0 (reason: bad \"rules\")\n",
       R"(PATCH /api/v1/policies/acme/base/1.0.0/yank {"reason":"bad \"rules\""})"},
      {"yank the latest", Account::Valid, "acme/base", std::nullopt, false, std::nullopt, 0,
       "No version specified, using latest: 1.1.0\nYanked acme/base@1.1.0\n",
       "PATCH /api/v1/policies/acme/base/1.1.0/yank "},
      {"undo ignores the reason", Account::Valid, "acme/base", "1.0.0", true, "why", 0,
       "Unyanked acme/base@1.0.0\n", "PATCH /api/v1/policies/acme/base/1.0.0/unyank "},
      {"a refused token", Account::WrongToken, "acme/base", "1.0.0", false, std::nullopt, 1,
       "error: Failed to yank acme/base@1.0.0 (401 Unauthorized): unauthorized\n",
       "PATCH /api/v1/policies/acme/base/1.0.0/yank "},
      {"a version the registry does not have", Account::Valid, "acme/base", "9.9.9", true,
       std::nullopt, 1,
       "error: Failed to unyank acme/base@9.9.9 (404 Not Found): version not found\n",
       "PATCH /api/v1/policies/acme/base/9.9.9/unyank "},
      {"no latest version to be found", Account::Valid, "acme/none", std::nullopt, false,
       std::nullopt, 1,
       "error: Failed to determine latest version for 'acme/none': Registry error: policy not "
       "found\n",
       std::nullopt},
      {"a version that would leave its path segment", Account::Valid, "acme/base", "../../x", false,
       std::nullopt, 1, "error: invalid version '../../x': character '/' is not allowed\n",
       std::nullopt},
  };
  for (const YankCase& c : cases) {
    SCOPED_TRACE(c.label);
    log_in(c.account);
    const std::size_t before = patches().size();
    const ConsoleRun run = run_console([&](const Console& console) {
      // The extra slashes check that the end of the base URL is trimmed: the paths expected above
      // start with a single slash.
      return yank_policy(c.name, c.version, c.undo, c.reason, registry_.url() + "//", store_.get(),
                         console);
    });
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    const std::vector<std::string> sent = patches();
    if (c.sent) {
      // Fatal on purpose, since back() on an empty vector is undefined.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), *c.sent);
    } else {
      EXPECT_EQ(sent.size(), before);
    }
  }
}

TEST_F(YankIntegrationTest, RegistryStateAndToken) {
  log_in(Account::Valid);
  ASSERT_EQ(run_console([&](const Console& console) {
              return yank_policy("acme/base", "1.0.0", false, "broken", registry_.url(),
                                 store_.get(), console);
            }).status,
            0);
  // Taken before the metadata is fetched, because that fetch is a request too and would become the
  // last entry.
  const auto requests = registry_.requests();
  EXPECT_EQ(requests.back().headers.at("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests.back().headers.at("Content-Type"), "application/json");

  auto yanked = fetch_version_metadata(registry_.url(), "acme/base", "1.0.0");
  ASSERT_TRUE(yanked) << yanked.error();
  // 1.1.0 was not yanked, so a true flag here means `latest` describes the version asked for, not
  // the newest one.
  EXPECT_TRUE(yanked->latest.yanked);
  EXPECT_EQ(yanked->latest.yank_reason, "broken");

  ASSERT_EQ(run_console([&](const Console& console) {
              return yank_policy("acme/base", "1.0.0", true, std::nullopt, registry_.url(),
                                 store_.get(), console);
            }).status,
            0);
  EXPECT_FALSE(fetch_version_metadata(registry_.url(), "acme/base", "1.0.0")->latest.yanked);
}

TEST_F(YankIntegrationTest, ErrorBodiesAreShownSafely) {
  log_in(Account::Valid);
  registry_.override_route("PATCH /api/v1/policies/acme/base/1.0.0/yank",
                           [](const httplib::Request&, httplib::Response& res) {
                             res.status = 500;
                             res.set_content("boom\x1b[2J\nfake line", "text/plain");
                           });
  registry_.override_route("PATCH /api/v1/policies/acme/base/1.1.0/yank",
                           [](const httplib::Request&, httplib::Response& res) {
                             res.status = 409;
                             // The message is a number, not a string, so the command has no text
                             // to pick out and shows the whole body.
                             res.set_content(R"({"message": 7, "error": "x"})", "application/json");
                           });
  const auto yank = [&](const char* version) {
    return run_console([&](const Console& console) {
      return yank_policy("acme/base", version, false, std::nullopt, registry_.url(), store_.get(),
                         console);
    });
  };
  // The escape byte and the newline each turn into U+FFFD (EF BF BD), so a response can neither
  // control the terminal nor forge a line of output. The literal is split before "fake" because
  // the f would otherwise be read as a further hex digit of \xBD.
  EXPECT_EQ(yank("1.0.0").err,
            "error: Failed to yank acme/base@1.0.0 (500 Internal Server Error): "
            "boom\xEF\xBF\xBD[2J\xEF\xBF\xBD"
            "fake line\n");
  EXPECT_EQ(yank("1.1.0").err,
            "error: Failed to yank acme/base@1.1.0 (409 Conflict): "
            R"({"message": 7, "error": "x"})"
            "\n");
}

TEST_F(YankIntegrationTest, UnreachableRegistry) {
  log_in(Account::Valid);
  const ConsoleRun run = run_console([&](const Console& console) {
    return yank_policy("acme/base", "1.0.0", false, std::nullopt, "http://127.0.0.1:9",
                       store_.get(), console);
  });
  EXPECT_EQ(run.status, 1);
  // Just the prefix is compared, as the rest depends on how the connection failed. It has a
  // capital E, unlike the "error: " of a refused request.
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
}

}  // namespace
}  // namespace tarn::policy::commands
