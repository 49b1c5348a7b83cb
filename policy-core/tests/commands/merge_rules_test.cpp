/*
 * Runs the merge command on policy files in temporary directories and compares its exit status,
 * both output streams and the file it leaves behind. The command works in two stages: an exact
 * stage that folds rules without asking, then a wildcard stage that proposes a pattern for a
 * family of similar rules and waits for an answer. A helper feeds the answers from a string and
 * captures the output, and small builders write the YAML. Most tests look at one stage, one makes
 * the second save fail after the first, and the last two call the matching functions directly.
 */
#include "commands/merge_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "commands/merge_exact.h"
#include "support/command_output.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::CommandOutput;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// TARN_TESTDATA_DIR has to be defined by the build as the directory that the fixture paths start
// from.
fs::path testdata(const std::string& name) {
  return fs::path(TARN_TESTDATA_DIR) / "commands/testdata/merge" / name;
}

// The answers play the part of the terminal; left empty, the first read meets the end of input,
// which declines. With yes set the proposals are accepted without a prompt.
CommandOutput merge(std::string_view path, bool yes, const std::string& answers = "") {
  std::istringstream in(answers);
  return capture([&](auto& out, auto& err) { return merge_rules(path, yes, in, out, err); });
}

// Exact-stage fixtures: each input file, merged, must give the hand-checked expected file.
struct FixtureCase {
  // Serves as the stem of both fixture file names and as the test's name, so it is limited to the
  // letters, digits and underscores that GoogleTest accepts there.
  const char* name;
  const char* report;  // the last line on standard output
};

class MergeFixture : public ::testing::TestWithParam<FixtureCase> {};

// The input is copied into a temporary directory first, because the command rewrites the file it
// is given and the fixture must stay as it is.
TEST_P(MergeFixture, GivesTheExpectedFile) {
  const FixtureCase& c = GetParam();
  TempDir dir;
  const std::string input = read_file(testdata(std::string(c.name) + ".input.yml"));
  write_file(dir / "policy.yml", input);
  // Declared after dir and so destroyed before it, which ends the stay in the directory before the
  // directory goes away. The relative path below depends on it.
  ScopedCwd cwd(dir.path());

  const CommandOutput run = merge("policy.yml", true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string(c.report) + "\n");
  const fs::path expected = testdata(std::string(c.name) + ".expected.yml");
  // A fixture without an expected file stands for one that must not change. If that file is
  // missing by mistake, the rewritten policy differs from the input and the test still fails.
  if (fs::exists(expected)) {
    EXPECT_EQ(read_file(dir / "policy.yml"), read_file(expected));
  } else {
    // Nothing merged: the file is left byte for byte.
    EXPECT_EQ(read_file(dir / "policy.yml"), input);
  }
}

// The reported number is the count of rules that disappeared, not of the groups they came from.
// The last lambda turns the fixture name into the test name, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeFixture,
    ::testing::Values(FixtureCase{"operations_united", "Merged 2 rules in policy.yml"},
                      FixtureCase{"ports_united", "Merged 2 rules in policy.yml"},
                      FixtureCase{"net_subsumed", "Merged 1 rules in policy.yml"},
                      FixtureCase{"net_deny_kept", "No rules to merge in policy.yml"},
                      FixtureCase{"files_subsumed", "Merged 3 rules in policy.yml"},
                      FixtureCase{"exec_subsumed", "Merged 2 rules in policy.yml"},
                      FixtureCase{"io_devices_duplicates", "Merged 2 rules in policy.yml"},
                      FixtureCase{"opposite_rule_blocks", "Merged 1 rules in policy.yml"},
                      FixtureCase{"priority_drop_blocks", "Merged 1 rules in policy.yml"},
                      FixtureCase{"dependency_deny_kept", "Merged 1 rules in policy.yml"}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry is the inside of a YAML flow mapping: "path: /x, action: deny" becomes the list item "-
// {path: /x, action: deny}". An entry therefore must not bring its own outer braces.
std::string files_policy(const std::vector<std::string>& entries) {
  std::string text = "schema_version: 1\nfiles:\n  rules:\n";
  for (const std::string& entry : entries) text += "    - {" + entry + "}\n";
  return text;
}

// Builds entries for files_policy and reads nothing. The extra text is appended as it is, so it
// has to begin with a comma: ", operations: [read]" gives "path: /data/a, operations: [read]".
// Without it the rule covers all operations.
std::vector<std::string> read_rules(const std::vector<std::string>& paths,
                                    const std::string& extra = "") {
  std::vector<std::string> out;
  for (const std::string& path : paths) out.push_back("path: " + path + extra);
  return out;
}

// Three members are listed and the rest are counted, here 5 - 3 = 2. The text ends without a line
// break, so whatever is printed after the answer follows on the same line.
constexpr std::string_view kDataPrompt =
    "Merge 5 file rules (read):\n"
    "  /data/a\n"
    "  /data/b\n"
    "  /data/c\n"
    "  ...(2 more)\n"
    "Into:\n"
    "  /data/**\n"
    "[y/N] ";

// Five rules become one, so the report says 4. The input has no schema line and uses flow
// mappings, while the expected file has the header and block style: a merged policy is written out
// anew rather than edited in place.
TEST(MergeWildcard, FiveFilesUnderOneDirectoryAreProposedAndMerged) {
  TempDir dir;
  write_file(dir / "policy.yml",
             files_policy(read_rules({"/data/a", "/data/b", "/data/c", "/data/d", "/data/e"},
                                     ", operations: [read]")));
  const CommandOutput run = merge((dir / "policy.yml").string(), false, "y\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kDataPrompt) + "Merged 4 rules in policy.yml\n");
  EXPECT_EQ(read_file(dir / "policy.yml"),
            "# yaml-language-server: $schema=https://registry.quorlin.xyz/schemas/policy/v1.json\n"
            "\nschema_version: 1\nfiles:\n  rules:\n  - path: /data/**\n    operations:\n"
            "    - read\n");
}

// Answers other than y or Y, surrounding white space aside, decline; a declined proposal is
// not asked again, and end of input declines too.
struct AnswerCase {
  // The raw input, line break included or left out on purpose: "Y" without one still counts as an
  // answer.
  const char* answers;
  bool merged;
};

class MergeAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The prompt is the same in each case, so a difference in the output can only come from how the
// answer was read.
TEST_P(MergeAnswer, OnlyYesAccepts) {
  TempDir dir;
  const std::string policy = files_policy(
      read_rules({"/data/a", "/data/b", "/data/c", "/data/d", "/data/e"}, ", operations: [read]"));
  write_file(dir / "policy.yml", policy);
  const CommandOutput run = merge((dir / "policy.yml").string(), false, GetParam().answers);
  // Declining is a normal outcome, so the status is 0 either way.
  EXPECT_EQ(run.status, 0);
  if (GetParam().merged) {
    EXPECT_EQ(run.out, std::string(kDataPrompt) + "Merged 4 rules in policy.yml\n");
  } else {
    EXPECT_EQ(run.out, std::string(kDataPrompt) + "No rules to merge in policy.yml\n");
    // A declined merge leaves even the flow style of the input alone, because nothing is saved.
    EXPECT_EQ(read_file(dir / "policy.yml"), policy);
  }
}

// "y y" and "yes" show that the whole trimmed line is compared, not its first letter.
INSTANTIATE_TEST_SUITE_P(Table, MergeAnswer,
                         ::testing::Values(AnswerCase{"y\n", true}, AnswerCase{"  Y \n", true},
                                           AnswerCase{"Y", true}, AnswerCase{"n\n", false},
                                           AnswerCase{"\n", false}, AnswerCase{"yes\n", false},
                                           AnswerCase{"", false}, AnswerCase{"y y\n", false}));

// Families that must not be proposed.
struct NoProposalCase {
  const char* name;
  // Entries in the form that files_policy takes.
  std::vector<std::string> rules;
};

class MergeNoProposal : public ::testing::TestWithParam<NoProposalCase> {};

// Three acceptances lie ready, so a proposal made by mistake would be accepted and show up in the
// output as well as in the file.
TEST_P(MergeNoProposal, AsksNothing) {
  TempDir dir;
  const std::string policy = files_policy(GetParam().rules);
  write_file(dir / "policy.yml", policy);
  const CommandOutput run = merge((dir / "policy.yml").string(), false, "y\ny\ny\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No rules to merge in policy.yml\n");
  EXPECT_EQ(read_file(dir / "policy.yml"), policy);
}

// The first four rows fall just short of a family. Four rules are one too few; a deny rule or a
// precedence of its own takes the fifth rule out of the group, leaving four; and names directly
// under ~ that share the prefix "a-" have one hyphen where two are needed.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeNoProposal,
    ::testing::Values(
        NoProposalCase{"FourRules", read_rules({"/data/a", "/data/b", "/data/c", "/data/d"})},
        NoProposalCase{"OneDeny",
                       {"path: /data/a", "path: /data/b", "path: /data/c", "path: /data/d",
                        "path: /data/e, action: deny"}},
        NoProposalCase{"OnePrecedence",
                       {"path: /data/a", "path: /data/b", "path: /data/c", "path: /data/d",
                        "path: /data/e, precedence: 10"}},
        NoProposalCase{"TopNamesWithOneHyphen",
                       read_rules({"~/a-1", "~/a-2", "~/a-3", "~/a-4", "~/a-5"})},
        // Each of these allow rules outranks the deny rule, which would outrank /data/**.
        NoProposalCase{"DenyBetween",
                       {"path: /data/a", "path: /data/b", "path: /data/c", "path: /data/d",
                        "path: /data/e", "path: /data/*, action: deny"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeWildcard, DeepestNamePrefixIsProposedFirstAndLeavesNothing) {
  TempDir dir;
  write_file(dir / "policy.yml",
             files_policy(read_rules({"/usr/lib/libz.1.dylib", "/usr/lib/libz.2.dylib",
                                      "/usr/lib/libz.3.dylib", "/usr/lib/libz.4.dylib",
                                      "/usr/lib/libz.5.dylib"})));
  const CommandOutput run = merge((dir / "policy.yml").string(), false, "y\ny\ny\n");
  EXPECT_EQ(run.out,
            "Merge 5 file rules (all operations):\n  /usr/lib/libz.1.dylib\n"
            "  /usr/lib/libz.2.dylib\n  /usr/lib/libz.3.dylib\n  ...(2 more)\nInto:\n"
            "  /usr/lib/libz.*\n[y/N] Merged 4 rules in policy.yml\n");
}

// The counterpart of the one-hyphen row above: the same number of files in the same place, but the
// shared prefix "a-b-" has a second hyphen and is accepted.
TEST(MergeWildcard, TopNamesWithTwoSeparatorsFormAFamily) {
  TempDir dir;
  write_file(dir / "policy.yml",
             files_policy(read_rules({"~/a-b-1", "~/a-b-2", "~/a-b-3", "~/a-b-4", "~/a-b-5"})));
  const CommandOutput run = merge((dir / "policy.yml").string(), true);
  EXPECT_EQ(run.out, "Merged 4 rules in policy.yml\n");
  EXPECT_NE(read_file(dir / "policy.yml").find("- path: ~/a-b-*\n"), std::string::npos);
}

// Two refusals move the proposals from the narrowest pattern to wider ones, and the third is
// accepted. The file must then hold the pattern that was accepted, not one of those refused.
TEST(MergeWildcard, DeclinedProposalIsNotAskedAgainAndTheNextBestFollows) {
  TempDir dir;
  write_file(dir / "policy.yml",
             files_policy(read_rules({"/usr/lib/libz.1.dylib", "/usr/lib/libz.2.dylib",
                                      "/usr/lib/libz.3.dylib", "/usr/lib/libz.4.dylib",
                                      "/usr/lib/libz.5.dylib"})));
  const CommandOutput run = merge((dir / "policy.yml").string(), false, "n\nn\ny\n");
  // libz.* first, then /usr/lib/** (score 5), then /usr/** (score 3).
  const std::string out = run.out;
  // Searching with "Into:" in front finds the proposed pattern and not a member line that starts
  // with the same path.
  const std::size_t first = out.find("Into:\n  /usr/lib/libz.*\n");
  const std::size_t second = out.find("Into:\n  /usr/lib/**\n");
  const std::size_t third = out.find("Into:\n  /usr/**\n");
  // These checks must come before the order is compared: npos is the largest value, so a missing
  // later prompt would otherwise pass as coming last.
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(out.ends_with("[y/N] Merged 4 rules in policy.yml\n")) << out;
  EXPECT_NE(read_file(dir / "policy.yml").find("- path: /usr/**\n"), std::string::npos);
}

// The network counterpart of files_policy, with the same entry form.
std::string network_policy(const std::vector<std::string>& entries) {
  std::string text = "schema_version: 1\nnetwork:\n  rules:\n";
  for (const std::string& entry : entries) text += "    - {" + entry + "}\n";
  return text;
}

// The merged rule must cover what its members covered. Ports 443, 443, 80, 443 and 8443 unite to
// 80, 443 and 8443, sorted and without repeats.
TEST(MergeWildcard, HostsUnderOneDomainUniteTheirPorts) {
  struct Case {
    std::string last_ports;
    std::string expected_rule;
  };
  // In the second case the last host names no ports and so covers them all; the union is then all
  // ports, and the ports key disappears from the output. Its "action: allow" just fills the place
  // after the comma.
  for (const Case& c :
       {Case{"ports: [8443]",
             "  - host: '*.svc.test'\n    ports:\n    - 80\n    - 443\n    - 8443\n"},
        Case{"action: allow", "  - host: '*.svc.test'\n"}}) {
    TempDir dir;
    write_file(dir / "policy.yml",
               network_policy({"host: a.svc.test, ports: [443]", "host: b.svc.test, ports: [443]",
                               "host: c.svc.test, ports: [80]", "host: d.svc.test, ports: [443]",
                               "host: e.svc.test, " + c.last_ports}));
    const CommandOutput run = merge((dir / "policy.yml").string(), false, "y\n");
    EXPECT_EQ(run.out,
              "Merge 5 network rules:\n  a.svc.test\n  b.svc.test\n  c.svc.test\n  ...(2 more)\n"
              "Into:\n  *.svc.test\n[y/N] Merged 4 rules in policy.yml\n");
    // Comparing the end of the file leaves the header out and also proves that no other rule
    // follows the merged one.
    EXPECT_TRUE(read_file(dir / "policy.yml").ends_with("network:\n  rules:\n" + c.expected_rule))
        << read_file(dir / "policy.yml");
  }
}

TEST(MergeWildcard, HostsTwoLabelsBelowTheDomainAreNotMembers) {
  TempDir dir;
  // "*.svc.test" would not match x.a.svc.test: only the one-label hosts form the family.
  write_file(dir / "policy.yml",
             network_policy({"host: a.svc.test", "host: b.svc.test", "host: c.svc.test",
                             "host: d.svc.test", "host: x.a.svc.test", "host: y.b.svc.test"}));
  // The six hosts would be enough if the two deeper ones counted. Without them four remain, and a
  // proposal needs five.
  const CommandOutput run = merge((dir / "policy.yml").string(), true);
  EXPECT_EQ(run.out, "No rules to merge in policy.yml\n");
}

// Rules with a subcommand do not join those without one: three plain rules and two for "run" stay
// apart, and neither group reaches five. Widening such a rule to the plain pattern would drop its
// subcommand condition.
TEST(MergeWildcard, ExecFamilyWithSubcommandsIsTooSmall) {
  TempDir dir;
  write_file(dir / "policy.yml",
             "schema_version: 1\nexec:\n  rules:\n    - path: /opt/bin/a\n    - path: /opt/bin/b\n"
             "    - path: /opt/bin/c\n    - path: /opt/bin/d\n      subcommand: run\n"
             "    - path: /opt/bin/e\n      subcommand: run\n");
  EXPECT_EQ(merge((dir / "policy.yml").string(), true).out, "No rules to merge in policy.yml\n");

  // The same five paths without subcommands do form a family, which shows that the subcommands
  // were what stopped the first merge.
  write_file(dir / "policy.yml",
             "schema_version: 1\nexec:\n  rules:\n    - path: /opt/bin/a\n    - path: /opt/bin/b\n"
             "    - path: /opt/bin/c\n    - path: /opt/bin/d\n    - path: /opt/bin/e\n");
  const CommandOutput run = merge((dir / "policy.yml").string(), false, "y\n");
  EXPECT_TRUE(run.out.starts_with("Merge 5 exec rules:\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("Merged 4 rules in policy.yml\n"));
}

// Two families of five end as two rules, hence 10 - 2 = 8. The output holds the report alone: with
// yes set, not even the text of a proposal is printed.
TEST(MergeWildcard, YesAppliesEveryProposalSilently) {
  TempDir dir;
  write_file(dir / "policy.yml",
             files_policy(read_rules({"/data/a", "/data/b", "/data/c", "/data/d", "/data/e",
                                      "/srv/a", "/srv/b", "/srv/c", "/srv/d", "/srv/e"})));
  const CommandOutput run = merge((dir / "policy.yml").string(), true);
  EXPECT_EQ(run.out, "Merged 8 rules in policy.yml\n");
  const std::string text = read_file(dir / "policy.yml");
  EXPECT_TRUE(text.ends_with("  rules:\n  - path: /data/**\n  - path: /srv/**\n")) << text;
}

// The list opened in the YAML is not closed, so parsing fails. The message uses the file's name
// without its directory, although the command was given the full path.
TEST(MergeRules, ParseFailureIsReportedWithTheDisplayName) {
  TempDir dir;
  write_file(dir / "policy.yml", "schema_version: 1\nfiles: [\n");
  const CommandOutput run = merge((dir / "policy.yml").string(), true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("error: Failed to parse policy.yml:\n  ")) << run.err;

  // A file that cannot be opened goes through the same message as one that cannot be parsed, with
  // the system's text as the reason.
  const CommandOutput missing = merge((dir / "missing.yml").string(), true);
  EXPECT_EQ(missing.err, "error: Failed to parse missing.yml:\n  No such file or directory\n");
}

// HOME points to a temporary directory, so the tilde must be resolved for reading and for saving
// alike. The two rules on /x differ in their operations and are united by the exact stage, which
// needs no prompt.
TEST(MergeRules, TildePathIsReadAndWrittenInTheHomeDirectory) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_file(home / "proj/.tarn/policy.yml",
             files_policy({"path: /x, operations: [read]", "path: /x, operations: [write]"}));
  const CommandOutput run = merge("~/proj/.tarn/policy.yml", true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Merged 1 rules in policy.yml\n");
  EXPECT_NE(read_file(home / "proj/.tarn/policy.yml").find("    - read\n    - write\n"),
            std::string::npos);
}

// The doubled /data/a gives the exact stage a reason to save. The five paths left are just enough
// for a proposal, so the command goes on to the prompt where the swap takes place.
TEST(MergeRules, FailedSaveEndsTheCommandAfterTheEarlierSave) {
  TempDir dir;
  const fs::path file = dir / "policy.yml";
  write_file(
      file,
      files_policy(read_rules({"/data/a", "/data/a", "/data/b", "/data/c", "/data/d", "/data/e"})));
  // While the prompt waits, the file gives way to a directory that no rename can replace, so
  // the wildcard stage's save fails after the exact stage's save went through.
  struct SwappingInput : std::streambuf {
    // The stream buffer runs code at the moment the command first reads an answer. That moment
    // lies between the two saves, which a plain string stream could not intercept.
    fs::path file;
    std::string saved_before_prompt;
    bool done = false;
    char answer[2] = {'y', '\n'};
    // The first call swaps the file and supplies "y"; a later call reports the end of input, so
    // the swap happens once.
    int underflow() override {
      if (done) return traits_type::eof();
      done = true;
      // Read before the file is removed: it is the evidence that the exact stage had already saved
      // when the prompt appeared.
      saved_before_prompt = read_file(file);
      fs::remove(file);
      write_file(file / "keep", "x");
      // The stream reads straight from the member array, so the buffer object has to outlive the
      // stream.
      setg(answer, answer, answer + 2);
      return traits_type::to_int_type(answer[0]);
    }
  } buffer;
  buffer.file = file;
  std::istream in(&buffer);
  // The merge helper builds its own string stream, so the command is called directly here to get
  // the swapping input in.
  const CommandOutput run = capture(
      [&](auto& out, auto& err) { return merge_rules(file.string(), false, in, out, err); });
  EXPECT_EQ(run.status, 1);
  // No report follows the prompt, although one save succeeded.
  EXPECT_TRUE(run.out.ends_with("[y/N] ")) << run.out;
  EXPECT_TRUE(run.err.starts_with("error: Failed to write policy.yml: ")) << run.err;
  // Exactly one line break means that the failure is reported once, on a single line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  EXPECT_EQ(buffer.saved_before_prompt,
            "# yaml-language-server: $schema=https://registry.quorlin.xyz/schemas/policy/v1.json\n"
            "\nschema_version: 1\nfiles:\n  rules:\n  - path: /data/a\n  - path: /data/b\n"
            "  - path: /data/c\n  - path: /data/d\n  - path: /data/e\n");
}

TEST(PathMatchesWildcard, Table) {
  struct Case {
    const char* path;
    const char* pattern;
    bool matches;
  };
  for (const Case& c : {
           Case{"/opt/tool", "/opt/tool/**", true},
           Case{"/opt/tool/bin/run", "/opt/tool/**", true},
           Case{"/opt/toolkit/x", "/opt/tool/**", false},
           Case{"/anything", "/**", true},
           Case{"/usr/bin/git", "/usr/bin/*", true},
           Case{"/usr/bin/sub/git", "/usr/bin/*", false},
           Case{"/usr/bin", "/usr/bin/*", false},
           Case{"/usr/bin/", "/usr/bin/*", false},
           Case{"/usr/lib/libz.1.dylib", "/usr/lib/libz.*", true},
           Case{"/usr/lib/libz.", "/usr/lib/libz.*", true},
           Case{"/usr/lib/libz/x", "/usr/lib/libz*", false},
           Case{"git", "*", true},
           Case{"/git", "*", false},
           Case{"/usr/bin/ls", "/usr/bin/*.sh", false},  // only a final star is understood
           Case{"/src/x", "/src/*/main.c", false},
           Case{"/Opt/tool/x", "/opt/tool/**", false},  // byte-wise, case included
           Case{"/opt/tool/x", "/opt/tool/x", false},
       }) {
    EXPECT_EQ(path_matches_wildcard(c.path, c.pattern), c.matches) << c.path << " " << c.pattern;
  }
}

// The first argument is the one that must cover the second. Equal sets count as covering, and a
// finite list does not cover all ports, however long it is.
TEST(PortsAreSuperset, Table) {
  const Ports all = Ports::all();
  const Ports web = Ports::from_vec({80, 443});
  const Ports tls = Ports::from_vec({443});
  EXPECT_TRUE(ports_are_superset(all, all));
  EXPECT_TRUE(ports_are_superset(all, tls));
  EXPECT_FALSE(ports_are_superset(web, all));
  EXPECT_TRUE(ports_are_superset(web, tls));
  EXPECT_FALSE(ports_are_superset(tls, web));
  EXPECT_TRUE(ports_are_superset(web, web));
}

}  // namespace
}  // namespace tarn::policy::commands
