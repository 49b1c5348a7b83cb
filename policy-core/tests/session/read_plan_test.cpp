/*
 * Checks which directory trees a policy lets a session read throughout, and below which paths a
 * deny rule may still refuse a read. A table of YAML rule fragments is turned into policies and
 * planned, and both resulting lists are compared exactly, order included. The second test takes
 * the plan from a live session and follows how overrides added later affect its narrowed flag.
 */
#include "session/read_plan.h"

#include <gtest/gtest.h>

#include "schema/policy_reader.h"
#include "session/session_policy.h"

namespace tarn::policy {
namespace {

// The fragment is placed right under the rules key, so its list items must be indented by four
// spaces. One that fails to parse is reported and gives an empty policy, so the caller can go on.
Policy policy_of(const std::string& rules) {
  auto p = read_policy_yaml("schema_version: 1\nfiles:\n  rules:\n" + rules);
  EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
  return p ? *p : Policy{};
}

TEST(ReadPlan, TreesAllowedThroughoutAndThePlacesARuleMayRefuseARead) {
  struct Case {
    const char* what;
    std::string rules;
    std::vector<std::string> allowed;
    std::vector<std::string> narrowed;
  };
  const Case cases[] = {
      // Programs outside the floor could not start: a session that may be allowed one has none.
      {"a tree read without the root", "    - path: /usr/**\n      operations: [read]\n", {}, {}},
      {"a tree read beside the root",
       "    - path: /**\n    - path: /usr/**\n      operations: [read]\n",
       {"/", "/usr"},
       {}},
      {"the whole root", "    - path: /**\n", {"/"}, {}},
      {"writing only allows no reading", "    - path: /**\n      operations: [write]\n", {}, {}},
      {"one level or one file is no tree",
       "    - path: /**\n    - path: /etc/*\n    - path: /etc/hosts\n    - path: /a/*/b/**\n",
       {"/"},
       {}},
      {"a deny rule narrows at its literal beginning, lower-cased",
       "    - path: /**\n    - path: /Home/U/.SSH/**\n      action: deny\n"
       "    - path: /srv/*/secret\n      action: deny\n      operations: [read]\n",
       {"/"},
       {"/home/u/.ssh", "/srv"}},
      {"a deny of writing leaves reads alone",
       "    - path: /**\n    - path: /etc/**\n      action: deny\n      operations: [write]\n",
       {"/"},
       {}},
      {"a deny that may match anywhere allows nothing",
       "    - path: /**\n    - path: '**/*.pem'\n      action: deny\n",
       {},
       {}},
      {"a dot segment is no tree", "    - path: /**\n    - path: /usr/../etc/**\n", {"/"}, {}},
      {"a deny of abstract sockets narrows their own root only",
       "    - path: /**\n    - path: '@/tmp/.X11-unix/**'\n      action: deny\n",
       {"/"},
       {"/@/tmp/.x11-unix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadPlan plan = plan_reads(policy_of(c.rules));
    EXPECT_EQ(plan.allowed, c.allowed);
    EXPECT_EQ(plan.narrowed, c.narrowed);
  }
}

// An override that may refuse a read narrows the session's reads for good; others do not.
TEST(ReadPlan, ADenyOverrideOfReadingNarrowsTheSessionsReads) {
  auto s = SessionPolicy::create("S", policy_of("    - path: /**\n"));
  EXPECT_EQ(s->read_plan().allowed, std::vector<std::string>{"/"});
  const auto add = [&](Action action, FileOperations ops) {
    ASSERT_TRUE(s->add_override(PolicyOverride{
        action, RuleLifetime::Session, FilesystemOverride{"/home/u/x", ops}, std::nullopt}));
  };
  // None of the next three can refuse a file read: an allow, a deny of writing and a deny for the
  // network.
  add(Action::Allow, FileOperations::all());
  add(Action::Deny, FileOperations(FileOperations::WRITE));
  ASSERT_TRUE(s->add_override(PolicyOverride{Action::Deny, RuleLifetime::Session,
                                             NetworkOverride{"example.com", {}, std::nullopt},
                                             std::nullopt}));
  EXPECT_FALSE(s->reads_narrowed());
  add(Action::Deny, FileOperations(FileOperations::READ));
  EXPECT_TRUE(s->reads_narrowed());
  s->remove_overrides(RuleLifetime::Session);
  // The deny itself is gone by now, but the flag does not go back.
  EXPECT_TRUE(s->reads_narrowed());
}

}  // namespace
}  // namespace tarn::policy
