/*
 * Checks the steps that turn a policy into its canonical text: shortening paths, building host
 * sort keys, ordering each section and serialising. Tables pin the two helper functions alone,
 * then one policy with every kind of rule list shows them working together. The golden files at
 * the end run the whole chain from reading to text and back. Home and working directories are
 * passed as arguments, so these results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/format.h"
#include "registry_client/defaults.h"
#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the caller goes on with an empty policy.
Policy read(const std::string& yaml) {
  auto policy = read_policy_yaml(yaml);
  EXPECT_TRUE(policy) << policy.error().to_string();
  return policy ? *policy : Policy{};
}

// `home` and `cwd` can each be absent, which differs in type from an empty string, although the
// table expects both to switch off the matching rule.
struct PathCase {
  const char* path;
  std::optional<std::string_view> home;
  std::optional<std::string_view> cwd;
  const char* normalized;
};

class NormalizePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizePath, GivesTheShortForm) {
  const PathCase& c = GetParam();
  EXPECT_EQ(normalize_path(c.path, c.home, c.cwd), c.normalized)
      << c.path << " home " << c.home.value_or("(none)") << " cwd " << c.cwd.value_or("(none)");
}

constexpr std::optional<std::string_view> kNone;

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizePath,
    ::testing::Values(
        PathCase{"/w/src/**", "/h", "/w", "./src/**"}, PathCase{"/w", "/h", "/w", "."},
        PathCase{"$CWD", "/h", "/w", "."}, PathCase{"$CWD/x", "/h", "/w", "./x"},
        PathCase{"/h/.ssh", "/h", "/w", "~/.ssh"}, PathCase{"/h", "/h", "/w", "~"},
        PathCase{"$HOME/.config", "/h", "/w", "~/.config"}, PathCase{"$HOME", "/h", "/w", "~"},
        PathCase{"/etc/hosts", "/h", "/w", "/etc/hosts"}, PathCase{"~/x", "/h", "/w", "~/x"},
        PathCase{"./x", "/h", "/w", "./x"},
        // The working directory inside the home directory wins for paths under it.
        PathCase{"/h/proj/a", "/h", "/h/proj", "./a"},
        PathCase{"/h/other", "/h", "/h/proj", "~/other"},
        // Only whole components count.
        PathCase{"$CWDX", "/h", "/w", "$CWDX"}, PathCase{"$HOMEX", "/h", "/w", "$HOMEX"},
        PathCase{"/wx", "/h", "/w", "/wx"}, PathCase{"/hx", "/h", "/w", "/hx"},
        PathCase{"/Users/alex", "/Users/al", "/w", "/Users/alex"},
        // "." and ".." stay; nothing is resolved.
        PathCase{"/w/../etc", "/h", "/w", "./../etc"},
        // Without a working directory (the override write-back) only the home rules apply.
        PathCase{"/w/src", "/h", kNone, "/w/src"}, PathCase{"$CWD/src", "/h", kNone, "$CWD/src"},
        PathCase{"/h/x", "/h", kNone, "~/x"}, PathCase{"$HOME/x", kNone, "/w", "$HOME/x"},
        // An empty directory is no directory: it would otherwise claim every absolute path.
        PathCase{"/etc/hosts", "", "", "/etc/hosts"}, PathCase{"$HOME/x", "", "", "$HOME/x"},
        PathCase{"/etc/hosts", "", "/w", "/etc/hosts"}, PathCase{"/w/a", "", "/w", "./a"},
        // A directory that is not valid UTF-8 counts as not given.
        PathCase{"/h\xFF/x", "/h\xFF", "/w\xFF", "/h\xFF/x"}));

struct HostKeyCase {
  const char* host;
  const char* first;
  const char* second;
};

class ReverseDomainSortKey : public ::testing::TestWithParam<HostKeyCase> {};

// The first part is what precedes the suffix with its labels reversed, and the second is the
// suffix. Sorting on the pair brings hosts of one domain together, where plain text order would
// group them by their leftmost label.
TEST_P(ReverseDomainSortKey, SplitsAtThePublicSuffix) {
  const HostKeyCase& c = GetParam();
  auto host = HostPattern::from_str(c.host);
  ASSERT_TRUE(host) << host.error();
  auto [first, second] = reverse_domain_sort_key(*host);
  EXPECT_EQ(first, c.first) << c.host;
  EXPECT_EQ(second, c.second) << c.host;
}

// For "api.shop.co.zz" the suffix is "co.zz" and the remaining "api.shop" becomes "shop.api". The
// two-label suffix does not apply to "shop.co.zzz", so "co" joins the reversed part there. "co.zz"
// alone keeps "co" as its name, so that the first part is not empty. A leading "*." is dropped,
// and single labels, addresses and address ranges go whole into the first part.
INSTANTIATE_TEST_SUITE_P(Table, ReverseDomainSortKey,
                         ::testing::Values(HostKeyCase{"a.b.shop.test", "shop.b.a", "test"},
                                           HostKeyCase{"api.shop.co.zz", "shop.api", "co.zz"},
                                           HostKeyCase{"*.shop.test", "shop", "test"},
                                           HostKeyCase{"shop.test", "shop", "test"},
                                           HostKeyCase{"co.zz", "co", "zz"},
                                           HostKeyCase{"shop.co.zzz", "co.shop", "zzz"},
                                           HostKeyCase{"shop.org.uk", "shop", "org.uk"},
                                           HostKeyCase{"localhost", "localhost", ""},
                                           HostKeyCase{"*", "*", ""}, HostKeyCase{"*.", "", ""},
                                           HostKeyCase{"a..b", ".a", "b"},
                                           HostKeyCase{"10.0.0.1", "10.0.0.1", ""},
                                           HostKeyCase{"2001:DB8::1", "2001:db8::1", ""},
                                           HostKeyCase{"10.1.2.3/8", "10.1.2.3/8", ""}));

TEST(SortAndNormalize, SortsEachSectionStablyByBytes) {
  Policy policy = read(
      "schema_version: 1\n"
      "files:\n  rules:\n  - path: ~/b\n  - path: /z\n  - path: ./a\n    action: deny\n"
      "  - path: /a\n  - path: ./a\n"
      "network:\n  rules:\n  - host: api.shop.test\n  - host: shop.zz\n  - host: shop.test\n"
      "  - host: '*.shop.test'\n  - host: 10.0.0.1\n"
      "exec:\n  rules:\n  - path: /w/b\n  - path: /usr/bin/a\n"
      "io_devices:\n  rules:\n  - class: b\n  - class: B\n  - class: a\n"
      "environment:\n  rules:\n    allow: all\n    deny: [b, a, B]\n");
  sort_and_normalize_policy(policy, "/h", "/w");

  std::vector<std::string> files;
  // Byte order puts '.' before '/' before '~'. Of the two "./a" rules only the first one read has
  // the deny action, so finding it at index 0 shows that the sort is stable.
  for (const auto& r : policy.files->rules) files.push_back(r.path);
  EXPECT_EQ(files, (std::vector<std::string>{"./a", "./a", "/a", "/z", "~/b"}));
  EXPECT_EQ(policy.files->rules[0].action, Action::Deny) << "equal paths keep their order";

  std::vector<std::string> hosts;
  // "shop.test" and "*.shop.test" share the key ("shop", "test") and so keep their input order.
  // "shop.zz" follows on its suffix, and "api.shop.test" comes last because its first part
  // "shop.api" sorts after "shop".
  for (const auto& r : policy.network->rules) hosts.push_back(r.host.to_string());
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.1", "shop.test", "*.shop.test", "shop.zz",
                                             "api.shop.test"}));

  // The raw "/w/b" would sort after "/usr/bin/a", so this order shows that paths are shortened
  // before they are sorted.
  EXPECT_EQ(policy.exec->rules[0].path, "./b");
  EXPECT_EQ(policy.exec->rules[1].path, "/usr/bin/a");

  // Upper-case letters have lower byte values, so "B" comes before "a"; the comparison does not
  // fold case.
  std::vector<std::string> classes;
  for (const auto& r : policy.io_devices->rules) classes.push_back(r.class_name);
  EXPECT_EQ(classes, (std::vector<std::string>{"B", "a", "b"}));

  EXPECT_TRUE(std::holds_alternative<EnvironmentAllowAll>(*policy.environment->rules.allow));
  EXPECT_EQ(*policy.environment->rules.deny, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SerializePolicy, PutsTheSchemaCommentFirst) {
  const std::string comment = schema_comment();
  EXPECT_EQ(comment, "# yaml-language-server: $schema=" + std::string(kDefaultRegistryUrl) +
                         "/schemas/policy/v1.json\n\n");
  EXPECT_TRUE(kDefaultRegistryUrl.starts_with("https://"));
  // The schema path is appended with its own leading slash, so a trailing slash on the base URL
  // would double it.
  EXPECT_FALSE(kDefaultRegistryUrl.ends_with("/"));
  // An empty policy still writes its version line, while absent sections write nothing.
  EXPECT_EQ(*serialize_policy(Policy{}), comment + "schema_version: 1\n");

  FilesystemRule bad;
  bad.path = "\xFF";
  Policy policy;
  policy.files = FilesystemPolicy{{bad}};
  EXPECT_FALSE(serialize_policy(policy));
}

// Golden files: each input, sorted and normalised against the home directory /home/dev and the
// working directory /home/dev/project, gives exactly the expected canonical text; the canonical
// text is a fixed point.
TEST(CanonicalWriter, MatchesTheGoldenFiles) {
  const std::filesystem::path dir =
      std::filesystem::path(TARN_TESTDATA_DIR) / "commands" / "testdata" / "canonical";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".input.yml")) continue;
    // The stem pairs the files: "x.input.yml" is compared with "x.expected.yml". If the expected
    // file is missing it reads as empty text, and the comparison fails.
    const std::string stem = name.substr(0, name.size() - std::string(".input.yml").size());
    const std::string expected = read_file(dir / (stem + ".expected.yml"));

    Policy policy = read(read_file(entry.path()));
    sort_and_normalize_policy(policy, "/home/dev", "/home/dev/project");
    auto text = serialize_policy(policy);
    ASSERT_TRUE(text) << stem << ": " << text.error();
    EXPECT_EQ(*text, expected) << stem;

    // The expected text is read back and processed again. It must give an equal policy as well as
    // equal text, so a value lost in writing would be noticed.
    Policy again = read(expected);
    sort_and_normalize_policy(again, "/home/dev", "/home/dev/project");
    EXPECT_EQ(again, policy) << stem;
    EXPECT_EQ(*serialize_policy(again), expected) << stem;
    ++compared;
  }
  // Without this count, a directory with no matching inputs would let the test pass having
  // compared nothing.
  EXPECT_GE(compared, 4);
}

}  // namespace
}  // namespace tarn::policy
