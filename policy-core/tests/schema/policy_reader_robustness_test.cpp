#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <time.h>

#include <fmt/format.h>

#include "schema/field_rules.h"
#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> fixtures() {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(TARN_TESTDATA_DIR) / "schema" / "testdata")) {
    if (entry.path().extension() == ".yml") texts.push_back(read_file(entry.path()));
  }
  return texts;
}

// Either a policy or an error with a message: never a crash, a hang or an empty error.
void expect_answer(std::string_view text) {
  auto result = read_policy_yaml(text);
  if (!result) {
    EXPECT_FALSE(result.error().message.empty()) << text;
  }
}

TEST(PolicyReaderRobustness, FixturesRead) {
  auto texts = fixtures();
  ASSERT_GE(texts.size(), 2u);
  for (const auto& text : texts) {
    auto result = read_policy_yaml(text);
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
  }
}

TEST(PolicyReaderRobustness, EveryTruncation) {
  for (const auto& text : fixtures()) {
    for (std::size_t n = 0; n <= text.size(); ++n)
      expect_answer(std::string_view(text).substr(0, n));
  }
}

TEST(PolicyReaderRobustness, RandomMutations) {
  std::mt19937 rng(20261214);
  using namespace std::string_literals;
  const std::string alphabet = "\0\n\t :-[]{}*&!|>'\",#%@`?~\xff\xc3\xa9\xe2\x80"s + "aZ09/.";
  for (const auto& text : fixtures()) {
    for (int round = 0; round < 3000; ++round) {
      std::string mutated = text;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        std::size_t at = rng() % mutated.size();
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            mutated[at] = c;
            break;
          case 1:
            mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            mutated.erase(at, 1 + rng() % 8);
            break;
        }
      }
      expect_answer(mutated);
    }
  }
}

TEST(PolicyReaderRobustness, DeepNestingAndAliasBombsStayBounded) {
  expect_answer(std::string(10000, '[') + std::string(10000, ']'));
  expect_answer("schema_version: 1\nfiles: " + std::string(5000, '{'));
  // Each level doubles the expansion; shared nodes keep it linear.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  expect_answer(bomb);
  expect_answer("schema_version: 1\nenvironment:\n  rules:\n    deny: &d [" + std::string("x,") +
                "x]\n    set: *d\n");
}

// Without a limit, 60 kB of text made a policy of a million argument selectors.
TEST(PolicyReaderRobustness, AliasesCannotMultiplyTheDocument) {
  std::string text = "schema_version: 1\nexec:\n  rules:\n  - &r\n    path: /x\n    args: [";
  for (int i = 0; i < 1000; ++i) text += "{flag: -a}, ";
  text += "any]\n";
  for (int i = 0; i < 1000; ++i) text += "  - *r\n";
  auto policy = read_policy_yaml(text);
  ASSERT_FALSE(policy) << policy->exec->rules.size() << " rules";
  EXPECT_EQ(policy.error().to_string(), "repetition limit exceeded at line 40 column 5");

  // Aliases that repeat a node a few times read as before.
  std::string few = "schema_version: 1\nfiles:\n  rules:\n  - &r {path: /a, operations: [read]}\n";
  for (int i = 0; i < 100; ++i) few += "  - *r\n";
  auto read = read_policy_yaml(few);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->files->rules.size(), 101u);
}

// Few aliases of a long text still copy that text each time: 131 kB of text once became a policy
// of hundreds of megabytes. Aliases are limited by the bytes they stand for.
TEST(PolicyReaderRobustness, AliasesOfLongTextsAreLimitedByTheirBytes) {
  const std::string long_path = "/" + std::string(4000, 'a');
  auto aliases = [&](int count) {
    std::string text = "schema_version: 1\nfiles:\n  rules:\n  - path: &p " + long_path + "\n";
    for (int i = 0; i < count; ++i) text += "  - path: *p\n";
    return text;
  };
  const auto started = std::chrono::steady_clock::now();
  auto bomb = read_policy_yaml(aliases(10000));
  ASSERT_FALSE(bomb) << bomb->files->rules.size() << " rules";
  EXPECT_TRUE(bomb.error().to_string().starts_with("repetition limit exceeded"))
      << bomb.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // A hundred repeats of a long path are still far below the limit.
  auto few = read_policy_yaml(aliases(100));
  ASSERT_TRUE(few) << few.error().to_string();
  EXPECT_EQ(few->files->rules.size(), 101u);
}

TEST(PolicyReaderRobustness, PathsLongerThanTheSystemLimitAreRefused) {
  const std::string longest = "/" + std::string(PATH_MAX - 2, 'a');
  const std::string too_long = longest + "b";
  const std::string message = fmt::format(
      "path of {} bytes is longer than the system's limit of {} bytes", PATH_MAX, PATH_MAX - 1);
  struct Case {
    std::string yaml;
    std::string where;  // the key path that the error names
  };
  const Case cases[] = {
      {"files:\n  rules:\n  - path: " + too_long + "\n", "files.rules[0].path"},
      {"exec:\n  rules:\n  - path: " + too_long + "\n", "exec.rules[0].path"},
      {"dependencies:\n  x:\n    path: " + too_long + "\n", "dependencies.x"},
  };
  for (const Case& c : cases) {
    auto policy = read_policy_yaml("schema_version: 1\n" + c.yaml);
    ASSERT_FALSE(policy) << c.where;
    EXPECT_TRUE(policy.error().to_string().starts_with(c.where + ": " + message))
        << policy.error().to_string();
  }
  auto fits = read_policy_yaml("schema_version: 1\nfiles:\n  rules:\n  - path: " + longest +
                               "\nexec:\n  rules:\n  - path: " + longest + "\n");
  EXPECT_TRUE(fits) << fits.error().to_string();
}

// A path as long as the system allows is a valid rule whatever its segments: what they cost
// in the rule index is bounded by the bytes of a whole load. Tiny items of the document cost far
// more as a tree than as text, and are bounded by their number.
std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(PolicyReaderRobustness, PathsAreBoundedByBytesAndDocumentsByNodes) {
  std::string deepest;
  while (deepest.size() + 2 <= PATH_MAX - 1) deepest += "/a";
  for (const char* section : {"files", "exec"}) {
    auto fits = read_policy_yaml(
        fmt::format("schema_version: 1\n{}:\n  rules:\n  - path: {}\n", section, deepest));
    ASSERT_TRUE(fits) << fits.error().to_string();
  }

  std::string many = "schema_version: 1\nenvironment:\n  rules:\n    deny: [";
  for (int i = 0; i < 250000; ++i) many += "x,";
  many += "x]\n";
  // The bound is on the work the reader does, so it is measured in this thread's processor time:
  // a loaded machine makes the wall-clock time of the same work several times longer.
  const auto started = threadCpuTime();
  auto refused = read_policy_yaml(many);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("more than 200000 nodes in the document"))
      << refused.error().to_string();
  EXPECT_LT(threadCpuTime() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarn::policy
