/*
 * Checks how each registry sub-command's command line turns into its values, without running the
 * command. Every test hands a table of argument lists to check(), which parses each one afresh
 * through parsed() and compares the result with the expected values, where nothing stands for a
 * refusal. No state passes from one case to the next, so cases can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "RegistryCommands.h"

namespace tarn::cli {
namespace {

// The values a sub-command's parser fills from `args`, under a root with the program's own
// --version flag; nothing when the parser refuses them. No action runs.
template <typename Command>
std::optional<Command> parsed(std::vector<std::string> args) {
  CLI::App root("Sandbox for AI agents", "tarn");
  // The library reports its version flag by throwing a kind of ParseError, so a --version that
  // reached the root would come back as nothing.
  root.set_version_flag("--version", "0.0.0");
  CLI::App* command = root.add_subcommand("sub");
  Command values;
  // The parser writes straight into values during parse, so values must live at least as long as
  // that call.
  Command::declare(*command, values);
  args.insert(args.begin(), {"tarn", "sub"});
  // The pointers refer to the strings inside args, so they are taken only after the insertion
  // above, which may move those strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  return values;
}

template <typename Command>
struct OptionCase {
  std::vector<std::string> args;
  // Compared as optionals: nothing equals only nothing, so a case fails both when bad arguments
  // are accepted and when good ones are refused.
  std::optional<Command> expected;  // nothing: a usage error
};

// Callers name Command explicitly, because it cannot be deduced from a braced list. The joined
// arguments in the failure message tell which row failed.
template <typename Command>
void check(const std::vector<OptionCase<Command>>& cases) {
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(parsed<Command>(c.args), c.expected) << shown;
  }
}

const std::string kDefault = defaultRegistryURL();

TEST(RegistryCommandOptions, Add) {
  // The values are filled by position: policy file, local path, registry, names. A --local without
  // its value is refused, while an absent --local leaves the field as nothing.
  check<AddCommand>({
      {{}, AddCommand{".tarn/policy.yml", std::nullopt, kDefault, {}}},
      {{"base-macos", "python-dev@1.2.0"},
       AddCommand{".tarn/policy.yml", std::nullopt, kDefault, {"base-macos", "python-dev@1.2.0"}}},
      {{"--local", "shared/base.yml", "--policy", "p.yml", "--registry", "http://r.test", "a"},
       AddCommand{"p.yml", "shared/base.yml", "http://r.test", {"a"}}},
      {{"--local"}, std::nullopt},
      {{"--no-such-option"}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, Remove) {
  // Remove declares no --registry, so that option is a usage error here although add accepts it.
  check<RemoveCommand>({
      {{"--local", "shared/base.yml"}, RemoveCommand{".tarn/policy.yml", "shared/base.yml", {}}},
      {{"a", "b@1"}, RemoveCommand{".tarn/policy.yml", std::nullopt, {"a", "b@1"}}},
      {{"--registry", "x"}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, UpdateAndOutdated) {
  // Options may follow the names: --policy after "a" and "b" is still read as an option and not as
  // a third name.
  check<UpdateCommand>({
      {{}, UpdateCommand{".tarn/policy.yml", kDefault, false, {}}},
      {{"--dry-run", "a", "b", "--policy", "p.yml"},
       UpdateCommand{"p.yml", kDefault, true, {"a", "b"}}},
  });
  check<OutdatedCommand>({
      {{}, OutdatedCommand{".tarn/policy.yml", kDefault}},
      {{"--registry", "http://r.test"}, OutdatedCommand{".tarn/policy.yml", "http://r.test"}},
      {{"extra"}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, Publish) {
  // A flag can be given a value with "=", but "maybe" does not read as true or false and is
  // refused.
  check<PublishCommand>({
      {{}, PublishCommand{".tarn/policy.yml", ".tarn/README.md", false, kDefault}},
      {{"--readme", "R.md", "--dry-run"},
       PublishCommand{".tarn/policy.yml", "R.md", true, kDefault}},
      {{"--dry-run=maybe"}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, Yank) {
  // Exactly one name is required: none and two are both refused.
  check<YankCommand>({
      {{"acme/base"}, YankCommand{std::nullopt, std::nullopt, false, kDefault, "acme/base"}},
      // --version here is the sub-command's own option, not the program's version flag.
      {{"--version", "1.0.0", "--reason", "bad rules", "--undo", "acme/base"},
       YankCommand{"1.0.0", "bad rules", true, kDefault, "acme/base"}},
      {{}, std::nullopt},
      {{"a/b", "c/d"}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, SearchAndInfo) {
  // The parser takes any limit from 0 up as it stands, so 250 stays 250 at this stage; a negative
  // number or a word is refused.
  check<SearchCommand>({
      {{"python"}, SearchCommand{10, kDefault, "python"}},
      {{"--limit", "250", "python"}, SearchCommand{250, kDefault, "python"}},
      {{"--limit", "0", "python"}, SearchCommand{0, kDefault, "python"}},
      {{"--limit", "-1", "python"}, std::nullopt},
      {{"--limit", "ten", "python"}, std::nullopt},
      {{}, std::nullopt},
  });
  check<InfoCommand>({
      {{"huggingface/ml-python"}, InfoCommand{kDefault, "huggingface/ml-python"}},
      {{"--registry", "http://r.test", "x"}, InfoCommand{"http://r.test", "x"}},
      {{}, std::nullopt},
  });
}

TEST(RegistryCommandOptions, AuthLogin) {
  check<AuthLoginCommand>({
      {{}, AuthLoginCommand{false, ""}},
      {{"--force", "--host", "http://site.test"}, AuthLoginCommand{true, "http://site.test"}},
      {{"--host"}, std::nullopt},
  });
}

}  // namespace
}  // namespace tarn::cli
