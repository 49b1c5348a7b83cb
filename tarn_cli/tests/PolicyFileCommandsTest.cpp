/*
 * Checks how the command-line options of the policy commands become values, without running a
 * command. parsed() declares one command's options on an empty CLI11 application, parses the
 * arguments and returns the filled struct. expectParses compares that struct with each row of a
 * table, and the last test expects a CLI::ParseError instead.
 */
#include "PolicyFileCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::cli {
namespace {

// The values the parser fills from `args`, given to one command alone.
template <typename Command>
Command parsed(std::vector<std::string> args) {
  // declare ties the options to `values`, and parse then fills it in place, so both objects have
  // to stay alive until parse is done.
  CLI::App command;
  Command values;
  Command::declare(command, values);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 parses from the back
  command.parse(reversed);
  return values;
}

// `expected` is filled by position, in the order of the command's own fields. Reordering those
// fields changes what the rows mean.
template <typename Command>
struct ParseCase {
  std::vector<std::string> args;
  Command expected;
};

template <typename Command>
void expectParses(const std::vector<ParseCase<Command>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A mismatch prints no field values, so the trace with the arguments is what identifies the
    // row.
    EXPECT_TRUE(parsed<Command>(c.args) == c.expected);
  }
}

// Among the three flags, force is the middle one. A path starting with ~ is kept as typed at this
// stage.
TEST(PolicyFileCommandsTest, InitOptions) {
  expectParses<InitCommand>({
      {{}, {".tarn/policy.yml", false, false, false}},
      {{"--no-skill", "--no-deps"}, {".tarn/policy.yml", true, false, true}},
      {{"--force", "--policy", "p.yml"}, {"p.yml", false, true, false}},
      {{"--policy=~/x/policy.yml"}, {"~/x/policy.yml", false, false, false}},
  });
}

// The first flag is offline and the second verbose. The default address is read from
// defaultRegistryURL(), so the rows follow it.
TEST(PolicyFileCommandsTest, CheckOptions) {
  const std::string registry = defaultRegistryURL();
  ASSERT_FALSE(registry.empty());
  expectParses<CheckCommand>({
      {{}, {".tarn/policy.yml", false, false, registry}},
      {{"-v"}, {".tarn/policy.yml", false, true, registry}},
      {{"--verbose"}, {".tarn/policy.yml", false, true, registry}},
      {{"--offline", "--registry", "http://127.0.0.1:9"},
       {".tarn/policy.yml", true, false, "http://127.0.0.1:9"}},
      {{"--policy", "a/b.yml", "-v", "--offline"}, {"a/b.yml", true, true, registry}},
  });
}

TEST(PolicyFileCommandsTest, LintMergeFormatExpandOptions) {
  expectParses<LintCommand>({
      {{}, {".tarn/policy.yml", false}},
      {{"--fix"}, {".tarn/policy.yml", true}},
      {{"--policy", "p.yml", "--fix"}, {"p.yml", true}},
  });
  expectParses<MergeCommand>({
      {{}, {".tarn/policy.yml", false}},
      {{"-y"}, {".tarn/policy.yml", true}},
      {{"--yes", "--policy", "p.yml"}, {"p.yml", true}},
  });
  expectParses<FormatCommand>({
      {{}, {".tarn/policy.yml"}},
      {{"--policy", "p.yml"}, {"p.yml"}},
  });
  // The format is passed on as typed; the expand command refuses what it does not know.
  expectParses<ExpandCommand>({
      {{}, {".tarn/policy.yml", "yaml"}},
      {{"--format", "json"}, {".tarn/policy.yml", "json"}},
      {{"--format", "xml", "--policy", "p.yml"}, {"p.yml", "xml"}},
      {{"--format", "YAML"}, {".tarn/policy.yml", "YAML"}},
  });
}

TEST(PolicyFileCommandsTest, ParserRefusesWhatTheCommandsDoNotDeclare) {
  // A flag takes no value, so in "--fix yes" the second word is left over as a positional argument
  // and is refused.
  const std::vector<std::vector<std::string>> lintCases = {
      {"--fix=false"}, {"--policy"}, {"--unknown"}, {"positional"}, {"-v"}, {"--fix", "yes"},
  };
  for (const auto& args : lintCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THROW(parsed<LintCommand>(args), CLI::ParseError);
  }
  const std::vector<std::vector<std::string>> initCases = {
      {"-y"},
      {"--no-skill=false"},
      {"--policy"},
      {"--registry", "x"},
  };
  for (const auto& args : initCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THROW(parsed<InitCommand>(args), CLI::ParseError);
  }
  EXPECT_THROW(parsed<CheckCommand>({"--registry"}), CLI::ParseError);
  EXPECT_THROW(parsed<ExpandCommand>({"--format"}), CLI::ParseError);
  EXPECT_THROW(parsed<MergeCommand>({"-y", "--fix"}), CLI::ParseError);
}

}  // namespace
}  // namespace tarn::cli
