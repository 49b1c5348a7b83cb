#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ParsePolicyFile, ReadsFilesLargerThanOneBuffer) {
  TempDir dir;
  std::string yaml = "schema_version: 1\nfiles:\n  rules:\n";
  for (int i = 0; i < 500; ++i)
    yaml += "    - path: /some/long/path/number/" + std::to_string(i) + "\n";
  ASSERT_GT(yaml.size(), 8u * 1024u);
  write_file(dir / "policy.yml", yaml);

  auto policy = parse_policy_file(dir / "policy.yml");
  ASSERT_TRUE(policy) << policy.error().to_string();
  ASSERT_EQ(policy->files->rules.size(), 500u);
  EXPECT_EQ(policy->files->rules[499].path, "/some/long/path/number/499");
}

TEST(ParsePolicyFile, UnreadableFilesAreIoErrors) {
  TempDir dir;
  auto missing = parse_policy_file(dir / "missing.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ParseError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");

  auto directory = parse_policy_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ParseError::Kind::Io);
  EXPECT_EQ(directory.error().to_string(), "Is a directory");
}

TEST(ParsePolicy, ReaderErrorsKeepTheReadersText) {
  auto policy = parse_policy("schema_version: 2\n");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind, ParseError::Kind::Yaml);
  EXPECT_EQ(policy.error().to_string(), policy.error().yaml.to_string());
  EXPECT_NE(policy.error().to_string().find("unsupported schema version 2 (expected 1)"),
            std::string::npos);
}

TEST(ParsePolicy, UnquotedStarGetsTheQuotingHint) {
  auto policy = parse_policy("schema_version: 1\nnetwork:\n  rules:\n    - host: *.example.com\n");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().to_string(),
            "libyaml did not find expected alphabetic or numeric character while scanning an "
            "alias at line 4 column 14\n\nhint: strings starting with `*` must be quoted in "
            "YAML, e.g. host: \"*.example.com\"");
}

}  // namespace
}  // namespace tarn::policy
