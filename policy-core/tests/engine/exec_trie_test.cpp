/*
 * Compares ExecTrie with a plain loop over the rules. The first two tests build random rule lists,
 * construct a trie from each, and ask both the trie and reference about random argument vectors;
 * the last uses three fixed rules, one with a very long pattern. ParsedArgv decides in reference
 * whether a rule's conditions hold, so these tests check the trie's lookup and choice of rule, not
 * the meaning of a selector. The generators have fixed seeds, so a failing round can be repeated.
 */
#include "engine/exec.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parsed_argv.h"
#include "precedence/precedence.h"

namespace tarn::policy {
namespace {

// Every rule tested in turn: the highest priority among the rules whose program and argument
// conditions hold wins, deny winning ties.
Decision reference(const std::vector<ExecRule>& rules, std::string_view path,
                   std::span<const std::string_view> argv) {
  // Parsed once and shared by the whole loop, as it depends only on the arguments.
  const ParsedArgv parsed(argv);
  bool found = false;
  std::int32_t best_priority = 0;
  Action best_action = Action::Allow;
  for (const auto& rule : rules) {
    if (rule.path != path) continue;
    // A missing sub-command is passed on as an empty one, and missing args as an empty span, so
    // neither adds a condition.
    const std::string_view subcommand = rule.subcommand ? std::string_view(*rule.subcommand) : "";
    const std::span<const ArgSelector> args =
        rule.args ? std::span<const ArgSelector>(*rule.args) : std::span<const ArgSelector>();
    if (!parsed.matches_rule(subcommand, args)) continue;
    const std::int32_t priority = exec_rule_precedence(rule, RuleSource::root());
    // The found test is needed because best_priority starts at 0 only as a filler: without it, a
    // first match would have to outrank an Allow of priority 0 that no rule stated.
    if (!found || outranks(priority, rule.action, best_priority, best_action)) {
      found = true;
      best_priority = priority;
      best_action = rule.action;
    }
  }
  return found ? decision_of(best_action) : Decision::Unknown;
}

// Many rules on one program are looked up by their first sub-command word; rules without one
// (no sub-command, or one of white space only) are always tried. The answers must be those of
// testing every rule.
TEST(ExecTrie, ManyRulesOnOneProgramAgreeWithTestingEveryRule) {
  const std::vector<std::string> words = {"push", "pull", "run", "build", "x y", "\u00a0"};
  // Covers an absent sub-command, an empty one, one of spaces only, several words, and words
  // separated by two spaces or a tab.
  const std::vector<std::optional<std::string>> subcommands = {
      std::nullopt, "",  "  ",       "push",          "pull",      "run build",
      "run test",   "x", "\u00a0 x", "push  --force", "build\tall"};
  std::mt19937 random(99);
  for (int round = 0; round < 10; ++round) {
    std::vector<ExecRule> rules;
    // Both a short and a long rule list are tried, in case the lookup depends on how many rules a
    // program has.
    const std::size_t count = round < 5 ? 40 : 300;
    for (std::size_t i = 0; i < count; ++i) {
      ExecRule rule;
      // About one rule in eight belongs to another program and must not influence the answer for
      // git.
      rule.path = random() % 8 ? "/usr/bin/git" : "/usr/bin/other";
      rule.subcommand = subcommands[random() % subcommands.size()];
      switch (random() % 4) {
        case 0:
          rule.args = std::vector<ArgSelector>{ArgFlag{"--force"}};
          break;
        case 1:
          rule.args = std::vector<ArgSelector>{ArgPositional{"*.txt", std::nullopt}};
          break;
        default:
          break;
      }
      rule.action = random() % 2 ? Action::Allow : Action::Deny;
      // Only five explicit values, 70 to 74, so that rules often tie and the action has to decide.
      if (random() % 3 == 0) rule.precedence = static_cast<std::int32_t>(random() % 5) + 70;
      rules.push_back(std::move(rule));
    }
    const ExecTrie trie(rules);
    for (int q = 0; q < 300; ++q) {
      std::vector<std::string> argv = {"git"};
      const std::size_t n = random() % 5;
      for (std::size_t k = 0; k < n; ++k) {
        switch (random() % 5) {
          case 0:
            argv.push_back("--force");
            break;
          case 1:
            argv.push_back("notes.txt");
            break;
          case 2:
            // Flags and options after a "--" are no longer read as such, so the same words can
            // change meaning with their position.
            argv.push_back("--");
            break;
          default:
            argv.push_back(words[random() % words.size()]);
            break;
        }
      }
      // The views point into argv, which must stay unchanged until both evaluations are done.
      std::vector<std::string_view> views(argv.begin(), argv.end());
      std::string shown;
      for (const auto& a : argv) shown += " [" + a + "]";
      // Compared as text so that a failure prints the decisions by name.
      ASSERT_EQ(to_string(trie.evaluate("/usr/bin/git", views)),
                to_string(reference(rules, "/usr/bin/git", views)))
          << "round " << round << ":" << shown;
    }
  }
}

// Value patterns (positionals, option values) are tested together, in sets of a bounded size;
// rules with a sub-command look only at the positionals after its words. The answers must be those
// of testing every positional of every rule.
TEST(ExecTrie, ValuePatternsTestedTogetherAgreeWithTestingEveryRule) {
  std::mt19937 random(2024);
  // Returns a string of 0 to max_length characters drawn from the alphabet; the spaces are only
  // placeholders that the loop overwrites.
  auto draw = [&](std::string_view alphabet, std::size_t max_length) {
    std::string out(random() % (max_length + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 8; ++round) {
    std::vector<ExecRule> rules;
    const std::size_t count = round < 4 ? 30 : 700;  // the larger ones fill several sets
    for (std::size_t i = 0; i < count; ++i) {
      ExecRule rule;
      rule.path = "/usr/bin/tool";
      // About a third of the rules have a sub-command, which moves the point from which their
      // positionals are counted.
      if (random() % 3 == 0) rule.subcommand = random() % 2 ? "run" : "x";
      std::vector<ArgSelector> args;
      // One or two selectors per rule. A rule with two holds when either matches, so both have to
      // be looked up.
      for (std::size_t k = 1 + random() % 2; k > 0; --k) {
        switch (random() % 6) {
          case 0:
            args.push_back(ArgFlag{"--force"});
            break;
          case 1:
            // Indexes 0 to 2 tie the pattern to one position, while the default case accepts any
            // position.
            args.push_back(ArgPositional{draw("ab/*.", 7), random() % 3});
            break;
          case 2:
            args.push_back(ArgOption{"--out", draw("ab/*.", 7)});
            break;
          default:
            args.push_back(ArgPositional{draw("ab/*.", 7), std::nullopt});
            break;
        }
      }
      rule.args = std::move(args);
      rule.action = random() % 2 ? Action::Allow : Action::Deny;
      // Only 50 values are possible, so a list of 700 rules is certain to contain equal
      // precedences.
      rule.precedence = static_cast<std::int32_t>(random() % 50);
      rules.push_back(std::move(rule));
    }
    const ExecTrie trie(rules);
    for (int q = 0; q < 200; ++q) {
      std::vector<std::string> argv = {"tool"};
      if (random() % 2) argv.push_back(random() % 2 ? "run" : "x");
      for (std::size_t n = random() % 5; n > 0; --n) {
        switch (random() % 8) {
          case 0:
            argv.push_back("--force");
            break;
          case 1:
            // The value is whatever argument comes next, if it can be one; the "--out=" case below
            // carries its value inline instead.
            argv.push_back("--out");
            break;
          case 2:
            argv.push_back("--out=" + draw("ab/.", 6));
            break;
          default:
            argv.push_back(draw("ab/.", 10));
            break;
        }
      }
      std::vector<std::string_view> views(argv.begin(), argv.end());
      std::string shown;
      for (const auto& a : argv) shown += " [" + a + "]";
      ASSERT_EQ(to_string(trie.evaluate("/usr/bin/tool", views)),
                to_string(reference(rules, "/usr/bin/tool", views)))
          << "round " << round << ":" << shown;
    }
  }
}

// A pattern too large for a set's table is tested alone, and the patterns beside it still in sets.
TEST(ExecTrie, APatternTooLargeForASetIsTestedAlone) {
  std::string huge;
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Stepping by 7 through 52 letters visits each of them before repeating, as the two share no
  // factor. The result holds no star or slash, so it is one long literal.
  for (std::size_t i = 0; huge.size() < 40000; ++i) huge += letters[i * 7 % letters.size()];
  {
    // Confirms the premise of the test: if a set could hold this pattern, the trie would have no
    // reason to treat it separately.
    const std::vector<std::string_view> alone = {huge};
    EXPECT_FALSE(GlobSet(alone).usable());
  }
  std::vector<ExecRule> rules(3);
  rules[0].path = rules[1].path = rules[2].path = "/usr/bin/tool";
  rules[0].args = std::vector<ArgSelector>{ArgPositional{huge + "*", std::nullopt}};
  rules[1].args = std::vector<ArgSelector>{ArgPositional{"*.txt", std::nullopt}};
  rules[1].action = Action::Deny;
  rules[2].args = std::vector<ArgSelector>{ArgPositional{"*.md", std::nullopt}};
  const ExecTrie trie(rules);
  // Matches rule 0, whose trailing star takes "tail". The last case adds "b.txt", so that the
  // allow of rule 0 and the deny of rule 1 compete.
  const std::string hit = huge + "tail";
  const std::vector<std::vector<std::string_view>> cases = {
      {"tool", hit}, {"tool", "a.txt"}, {"tool", "a.md"}, {"tool", "a.rs"}, {"tool", hit, "b.txt"}};
  for (const auto& argv : cases) {
    EXPECT_EQ(to_string(trie.evaluate("/usr/bin/tool", argv)),
              to_string(reference(rules, "/usr/bin/tool", argv)))
        << argv.back().substr(0, 10);
  }
  // A fixed answer besides the comparison, so that the long pattern is known to have matched.
  EXPECT_EQ(trie.evaluate("/usr/bin/tool", cases[0]), Decision::Allow);
}

}  // namespace
}  // namespace tarn::policy
