#include "SessionChildArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarn::cli::testing {
namespace {

std::tuple<bool, bool, bool, bool, bool, std::optional<std::string>, std::optional<std::string>,
           std::string, std::vector<std::string>>
fields(const SessionOptions& o) {
  return {o.observe, o.overwriteDenied, o.terminalPrompts, o.noPty,  o.verbose,
          o.policy,  o.sessionId,       o.registry,        o.command};
}

// The session child must run exactly the session the test asked for: values that look like
// options, empty words, "--" inside the command and bytes that are not UTF-8 all cross as they
// are.
TEST(SessionChildArgumentsTest, OptionsCrossUnchanged) {
  SessionOptions every;
  every.observe = every.overwriteDenied = every.terminalPrompts = every.noPty = every.verbose =
      true;
  every.policy = "--verbose";
  every.sessionId = "";
  every.registry = "http://127.0.0.1:9";
  every.command = {"/bin/sh", "--", "", "-c", "\xff\xfe"};
  SessionOptions some;
  some.sessionId = "ABC";
  SessionOptions none;
  for (const SessionOptions& options : {every, some, none}) {
    const auto back = parseSessionChildArguments(sessionChildArguments(options));
    ASSERT_TRUE(back);
    EXPECT_EQ(fields(*back), fields(options));
  }
}

TEST(SessionChildArgumentsTest, MalformedListsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--registry", "r"},
      {"--registry"},
      {"--colour", "--"},
  };
  for (const auto& words : cases) {
    EXPECT_FALSE(parseSessionChildArguments(words)) << ::testing::PrintToString(words);
  }
}

}  // namespace
}  // namespace tarn::cli::testing
