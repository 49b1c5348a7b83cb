/*
 * Creates sessions from policy files, from network JSON or empty, and asks them for decisions
 * through the flat functions. A creation call returns a result whose parts are taken from it; the
 * handle among them is then passed to each evaluation and override call. Overrides are state of
 * that handle, so evaluations that use up a once override change later answers and counts. Further
 * tests cover bounds on the working directory and rules, path expansion and the environment
 * prepared for a run.
 */
#include "session_functions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "support/temp_dir.h"

namespace tarn::bridge {
namespace {

using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

// An exec event backed by a vector of strings. The callbacks receive the object as an untyped
// pointer and cast it back.
struct Args {
  std::vector<std::string> values;
  static std::uint32_t count(const void* e) {
    return static_cast<std::uint32_t>(static_cast<const Args*>(e)->values.size());
  }
  static const char* ptr(const void* e, std::uint32_t i) {
    // The bytes need no terminator because their length is passed separately, so an argument may
    // hold any bytes.
    return static_cast<const Args*>(e)->values[i].data();
  }
  static std::size_t len(const void* e, std::uint32_t i) {
    return static_cast<const Args*>(e)->values[i].size();
  }
  // Borrows this object, which must stay alive and unchanged until the call that reads the event
  // returns.
  ExecEventRef ref() const { return ExecEventRef{this, &count, &ptr, &len}; }
};

TEST(CreateSession, NoPolicyFile) {
  TempDir dir;
  // Without an explicit path the policy is looked for at .tarn/policy.yml below the working
  // directory, as the error shows.
  auto result = create_session("S", std::nullopt, dir.path().string(), dir.path().string(), "u",
                               "https://registry.example", FfiSandboxMode::Sandbox);
  EXPECT_EQ(result->take_error(), "No policy file found at " + dir.path().string() +
                                      "/.tarn/policy.yml. Run `tarn init` to create one.");
  EXPECT_FALSE(result->take_handle());
  // The other parts of a failed result can still be asked for and come back empty or zero.
  EXPECT_TRUE(result->take_warnings().empty());
  EXPECT_EQ(result->exec_rule_count(), 0u);
}

// A session's compiled rules are bounded after $CWD is expanded, and the working directory to
// what the kernel takes as a path: a deep directory must not make each session cost gigabytes.
TEST(CreateSession, TheWorkingDirectoryAndTheExpandedRulesAreBounded) {
  TempDir dir;
  // 3801 bytes with the leading slash, the length quoted in the expected error.
  const std::string deep = "/" + std::string(3800, 'd');
  auto policy = [&](const std::string& name, int rules, const std::string& pattern) {
    std::string yaml = "schema_version: 1\nfiles:\n  rules:\n";
    // The number at the end makes each pattern different, so no two rules are the same.
    for (int i = 0; i < rules; ++i) yaml += "    - path: \"" + pattern + std::to_string(i) + "\"\n";
    write_file(dir / name, yaml);
    return (dir / name).string();
  };
  // Within the limit before expansion: 64 bytes a rule, 16 of them "$CWD".
  std::string dense;
  for (int i = 0; i < 15; ++i) dense += "$CWD";
  const std::string hostile = policy("hostile.yml", 8000, dense);
  // In the deep directory each of these patterns grows to at most 3808 bytes, so 100 rules take
  // about 380000 bytes and stay within the limit.
  const std::string ordinary = policy("ordinary.yml", 100, "$CWD/src/");

  struct Case {
    const char* name;
    std::string policy;
    std::string cwd;
    std::string error;  // empty: the session is made
  };
  // In the dense policy 15 copies of $CWD become 30 bytes a rule with /w, about 270000 bytes in
  // all, but 57015 bytes a rule in the deep directory, about 456 million in all. A path of exactly
  // 4095 bytes passes and one of 4096 is refused. The last directory is built with an explicit
  // length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"an ordinary policy in a deep directory", ordinary, deep, ""},
      {"dense $CWD in a shallow directory", hostile, "/w", ""},
      {"dense $CWD in a deep directory", hostile, deep,
       hostile + ": the rules of the policy and its dependencies hold more than 1048576 bytes of "
                 "patterns once $CWD and $HOME are expanded (the working directory is 3801 bytes "
                 "long)"},
      {"the longest path", ordinary, "/" + std::string(4094, 'x'), ""},
      {"longer than a path", ordinary, "/" + std::string(4095, 'x'),
       "The working directory is longer than the 4095 bytes a path may have"},
      {"a NUL byte", ordinary, std::string("/w\0/x", 5), "The working directory holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time limit holds for refused sessions too: the size has to be found too large before the
    // expanded rules are compiled, or the refusal would come too late to help.
    const auto started = std::chrono::steady_clock::now();
    auto result =
        create_session("S", c.policy, c.cwd, dir.path().string(), "u", "", FfiSandboxMode::Sandbox);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Kept in a local because it is used more than once and a result hands over its parts by
    // taking them.
    const auto error = result->take_error();
    if (c.error.empty()) {
      // The message is cut to 300 bytes because it may quote a working directory thousands of
      // bytes long.
      EXPECT_FALSE(error) << error->substr(0, 300);
      EXPECT_TRUE(result->take_handle());
    } else {
      EXPECT_EQ(error.value_or(""), c.error);
      EXPECT_FALSE(result->take_handle());
    }
  }
}

TEST(CreateSession, ParseErrorInADependency) {
  TempDir dir;
  // The dependency's path is relative to the policy file, so base.yml belongs in .tarn and not in
  // the working directory.
  write_file(dir / ".tarn" / "policy.yml",
             "schema_version: 1\ndependencies:\n  base: {path: base.yml}\n");
  // The bracket is never closed, so the dependency is malformed YAML while the policy itself is
  // well formed.
  write_file(dir / ".tarn" / "base.yml", "schema_version: [\n");
  auto result = create_session("S", std::nullopt, dir.path().string(), dir.path().string(), "u", "",
                               FfiSandboxMode::Sandbox);
  auto error = result->take_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Parse error in ")) << *error;
}

TEST(CreateSession, ResultPartsAndEvaluation) {
  TempDir dir;
  // The deny for git push stands ahead of the general rule for git, and the file rule is relative
  // to the project.
  write_file(dir / "p" / ".tarn" / "policy.yml", R"(schema_version: 1
publish: {name: team/tools, version: 1.0.0}
files:
  rules:
    - path: ./src/**
exec:
  rules:
    - path: /usr/bin/git
      subcommand: push
      action: deny
    - path: /usr/bin/git
network:
  rules:
    - host: api.example.com
      ports: [443]
)");
  const std::string cwd = (dir / "p").string();
  auto result = create_session("S", std::nullopt, cwd, (dir / "home").string(), "u", "",
                               FfiSandboxMode::Observe);
  ASSERT_FALSE(result->take_error());
  EXPECT_EQ(result->take_policy_name(), "team/tools");
  // Both rules for git count, although they name the same program.
  EXPECT_EQ(result->exec_rule_count(), 2u);
  // Just the network section is passed on, in a compact JSON form that is compared byte for byte.
  EXPECT_EQ(result->take_network_policy_json(),
            R"({"rules":[{"host":"api.example.com","ports":[443]}]})");
  auto handle = result->take_handle();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(result->take_handle());  // taken once
  EXPECT_FALSE(result->take_policy_name());

  EXPECT_EQ(session_eval_filesystem(*handle, cwd + "/src/a.c", FfiFileOperation::Write, 1, "/x"),
            (EvalResult{FfiDecision::Allow, false}));
  Args push{{"git", "push"}};
  EXPECT_EQ(session_eval_exec(*handle, "/usr/bin/git", push.ref(), 1).decision, FfiDecision::Deny);
  // With no arguments there is no subcommand to match, so the deny for push does not apply and the
  // general rule for git allows it.
  Args none{};
  EXPECT_EQ(session_eval_exec(*handle, "/usr/bin/git", none.ref(), 1).decision, FfiDecision::Allow);
  // Bytes that are not valid UTF-8 neither fail the evaluation nor match push, so the general rule
  // decides here as well.
  Args invalid{{"git", std::string("\xff\xfe", 2)}};
  EXPECT_EQ(session_eval_exec(*handle, "/usr/bin/git", invalid.ref(), 1).decision,
            FfiDecision::Allow);
  // Observe mode turns the unknown into an observed allow.
  EXPECT_EQ(session_eval_network(*handle, "other.example", 80, FfiDirection::Outbound, 1, "/x"),
            (EvalResult{FfiDecision::Allow, true}));
}

// Passes no value for the optional arguments and checks how wide the resulting override is.
TEST(SessionOverrides, DefaultsOfTheFlatFunctions) {
  auto result = create_session_empty("S");
  auto handle = result->take_handle();
  ASSERT_TRUE(handle);
  // No operation means every operation, as the loop below confirms for each of the five.
  EXPECT_FALSE(session_add_file_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session,
                                         "/tmp/f", std::nullopt, std::nullopt));
  for (auto op : {FfiFileOperation::Read, FfiFileOperation::Write, FfiFileOperation::Create,
                  FfiFileOperation::Delete, FfiFileOperation::Rename}) {
    EXPECT_EQ(session_eval_filesystem(*handle, "/tmp/f", op, 1, "").decision, FfiDecision::Allow);
  }
  // An empty port list covers any port, here port 1, and no direction covers both inbound and
  // outbound.
  EXPECT_FALSE(session_add_network_override(*handle, FfiAction::Deny, FfiRuleLifetime::Session,
                                            "h.test", {}, std::nullopt, std::string("why")));
  EXPECT_EQ(session_eval_network(*handle, "h.test", 1, FfiDirection::Inbound, 1, "").decision,
            FfiDecision::Deny);
  EXPECT_EQ(session_eval_network(*handle, "h.test", 1, FfiDirection::Outbound, 1, "").decision,
            FfiDecision::Deny);
  // A permanent override has to be written to a policy file, and an empty session has none. The
  // refused call adds nothing to the count below.
  EXPECT_EQ(session_add_exec_override(*handle, FfiAction::Allow, FfiRuleLifetime::Permanent,
                                      "/bin/x", std::nullopt, std::nullopt),
            "Cannot add permanent override: no policy file path configured");
  EXPECT_FALSE(session_add_io_device_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once,
                                              "IOUSB", std::nullopt));
  // The file, network and device overrides remain; the refused exec override is not among them.
  EXPECT_EQ(session_override_count(*handle), 3u);
  // Removal goes by lifetime: the once override for the device leaves, and the two session
  // overrides stay.
  EXPECT_EQ(session_remove_overrides(*handle, FfiRuleLifetime::Once), 1u);
  EXPECT_EQ(session_override_count(*handle), 2u);
}

// The test functions ask what a session would decide without using up once overrides, unlike the
// evaluation functions.
TEST(SessionTestQuestions, ConsumeNothingAndRefuseBadValues) {
  auto handle = create_session_empty("S")->take_handle();
  ASSERT_TRUE(handle);
  ASSERT_FALSE(session_add_file_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once, "/f",
                                         std::nullopt, std::nullopt));
  ASSERT_FALSE(session_add_network_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once,
                                            "h.test", {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(session_add_exec_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once, "/bin/x",
                                         std::nullopt, std::nullopt));
  ASSERT_FALSE(session_add_io_device_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once,
                                              "IOUSB", std::nullopt));
  const EvalResult allowed{FfiDecision::Allow, false};
  // The second round would be denied if the first had consumed the overrides.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(session_test_filesystem(*handle, "/f", FfiFileOperation::Read, 0, ""), allowed);
    EXPECT_EQ(session_test_network(*handle, "h.test", 1, FfiDirection::Outbound, 0, ""), allowed);
    EXPECT_EQ(session_test_exec(*handle, "/bin/x", {"x"}, 0), allowed);
    EXPECT_EQ(session_test_io_device(*handle, "IOUSB", 0, ""), allowed);
  }
  EXPECT_EQ(session_override_count(*handle), 4u);
  // Values outside their range are refused (denied), never evaluated.
  EXPECT_EQ(
      session_test_filesystem(*handle, "/f", static_cast<FfiFileOperation>(9), 0, "").decision,
      FfiDecision::Deny);
  EXPECT_EQ(
      session_test_network(*handle, "h.test", 1, static_cast<FfiDirection>(5), 0, "").decision,
      FfiDecision::Deny);
  // Refused questions consume nothing either.
  EXPECT_EQ(session_override_count(*handle), 4u);
}

TEST(SessionOverrides, CurrentOverridesListWhatWasAdded) {
  auto result = create_session_empty("S");
  auto handle = result->take_handle();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(session_current_overrides(*handle).empty());
  EXPECT_FALSE(session_add_file_override(*handle, FfiAction::Deny, FfiRuleLifetime::Once, "/a",
                                         FfiFileOperation::Write, std::string("r1")));
  EXPECT_FALSE(session_add_file_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session, "/b",
                                         std::nullopt, std::nullopt));
  EXPECT_FALSE(session_add_network_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session,
                                            "h.test", {443, 80}, FfiDirection::Outbound,
                                            std::nullopt));
  EXPECT_FALSE(session_add_exec_override(*handle, FfiAction::Deny, FfiRuleLifetime::Session,
                                         "/usr/bin/git", std::string("push"), std::nullopt));
  EXPECT_FALSE(session_add_io_device_override(*handle, FfiAction::Allow, FfiRuleLifetime::Once,
                                              "IOUSB", std::nullopt));
  // The list keeps the order in which the overrides were added, which the index checks below rely
  // on.
  auto list = session_current_overrides(*handle);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].kind, FfiOverride::Kind::File);
  EXPECT_EQ(list[0].action, FfiAction::Deny);
  EXPECT_EQ(list[0].lifetime, FfiRuleLifetime::Once);
  EXPECT_EQ(list[0].target, "/a");
  // The operations are a bit mask with one bit for each operation, and write is the bit of value
  // 2.
  EXPECT_EQ(list[0].file_operations, 2);
  EXPECT_EQ(list[0].reason, "r1");
  // No operation was given, so all five bits are set: 1 + 2 + 4 + 8 + 16 = 31.
  EXPECT_EQ(list[1].file_operations, 31);
  EXPECT_EQ(list[2].kind, FfiOverride::Kind::Network);
  EXPECT_EQ(list[2].target, "h.test");
  // The ports come back in the order given, not sorted.
  EXPECT_EQ(list[2].ports, (std::vector<std::uint16_t>{443, 80}));
  EXPECT_EQ(list[2].direction, FfiDirection::Outbound);
  EXPECT_EQ(list[3].kind, FfiOverride::Kind::Exec);
  EXPECT_EQ(list[3].subcommand, "push");
  EXPECT_EQ(list[4].kind, FfiOverride::Kind::IoDevice);
  EXPECT_EQ(list[4].target, "IOUSB");
  // A once override that matched is consumed and leaves the list.
  EXPECT_EQ(session_eval_filesystem(*handle, "/a", FfiFileOperation::Write, 1, "").decision,
            FfiDecision::Deny);
  // Five overrides less the consumed one; the session override for /b was not touched.
  EXPECT_EQ(session_current_overrides(*handle).size(), 4u);
}

TEST(CreateSessionFromNetworkJson, ValidAndMalformed) {
  // The JSON breaks off inside the array. That an error is present is checked, not its text, which
  // depends on the parser.
  auto bad = create_session_from_network_json("{\"rules\": [", FfiSandboxMode::Sandbox);
  EXPECT_TRUE(bad->take_error());
  EXPECT_FALSE(bad->take_handle());

  auto good = create_session_from_network_json(
      R"({"rules":[{"host":"*.example.com","action":"deny"}]})", FfiSandboxMode::Observe);
  auto handle = good->take_handle();
  ASSERT_TRUE(handle);
  // Observe mode does not soften an explicit deny: the rule matched, so the answer stands and is
  // not marked as observed.
  EXPECT_EQ(session_eval_network(*handle, "a.example.com", 443, FfiDirection::Outbound, 1, ""),
            (EvalResult{FfiDecision::Deny, false}));
  // Without a policy file an observed file operation is allowed and nothing is added.
  EXPECT_EQ(session_eval_filesystem(*handle, "/x", FfiFileOperation::Write, 1, ""),
            (EvalResult{FfiDecision::Allow, true}));
  EXPECT_EQ(session_override_count(*handle), 0u);
}

TEST(ExpandTestPath, HomeAndLinks) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  // Neither the home directory nor the file exists, so ~ is replaced and the path is returned
  // without resolving links.
  EXPECT_EQ(expand_test_path("~/missing-file", "/w", home, "u"), home + "/missing-file");
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "f", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // For an existing file the links are resolved. The expected value is made canonical too, since
  // the temporary directory may itself lie behind a link.
  EXPECT_EQ(expand_test_path((dir / "link" / "f").string(), "/w", home, "u"),
            fs::canonical(dir / "real" / "f").string());
}

// The result carries the error, the policy path and the environment as JSON text for the caller to
// parse.
TEST(PrepareRunSession, EnvironmentAsJson) {
  TempDir dir;
  write_file(dir / "policy.yml",
             "schema_version: 1\nenvironment:\n  rules:\n    set:\n      EDITOR: vim\n");
  auto result = prepare_run_session((dir / "policy.yml").string(), "ABC123");
  ASSERT_FALSE(result.error) << *result.error;
  // On success the path is canonical; the failed call below returns it as it was given.
  EXPECT_EQ(result.policy_path, fs::canonical(dir / "policy.yml").string());
  auto env = nlohmann::json::parse(*result.environment_json);
  EXPECT_EQ(env["EDITOR"], "vim");
  EXPECT_EQ(env["TARN_SESSION_ID"], "ABC123");
  // The variable from the policy and the session id are all there is, so the environment of the
  // current process is not copied in.
  EXPECT_EQ(env.size(), 2u);

  auto missing = prepare_run_session((dir / "none.yml").string(), "S");
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.policy_path, (dir / "none.yml").string());
  // A failed preparation gives no environment, so a caller must look at the error before parsing
  // it.
  EXPECT_FALSE(missing.environment_json);
}

}  // namespace
}  // namespace tarn::bridge
