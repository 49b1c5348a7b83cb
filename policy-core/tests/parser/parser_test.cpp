/*
 * Checks how policy text gets from a path to a parsed policy or an error. parse_policy_file
 * reports trouble with the file itself as an Io error, while parse_policy takes the text directly
 * and reports Yaml errors that hold the YAML reader's message. Files and links live in a TempDir
 * local to the test. The size limit is tried just above through parse_policy_file and exactly at
 * it through read_regular_file.
 */
#include "parser/parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_read/regular_file.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ParsePolicyFile, ReadsFilesLargerThanOneBuffer) {
  TempDir dir;
  std::string yaml = "schema_version: 1\nfiles:\n  rules:\n";
  // Each entry takes 37 to 39 bytes, so the document comes to about 19 KB, well over the 8 KiB
  // asserted below.
  for (int i = 0; i < 500; ++i)
    yaml += "    - path: /some/long/path/number/" + std::to_string(i) + "\n";
  ASSERT_GT(yaml.size(), 8u * 1024u);
  write_file(dir / "policy.yml", yaml);

  auto policy = parse_policy_file(dir / "policy.yml");
  ASSERT_TRUE(policy) << policy.error().to_string();
  ASSERT_EQ(policy->files->rules.size(), 500u);
  // The last entry is right only if the tail of the file was read and joined without loss.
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

// A root daemon reads files that users name: nothing may block it, feed it endlessly or make it
// hold a file of any size.
TEST(ParsePolicyFile, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link leads to a device without an end, so the type must be judged on the target and not on
  // the link.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // Read for a caller, /proc/self is the reader: its memory map, environment, descriptors.
  std::filesystem::create_symlink("/proc/self/maps", dir / "maps.yml");
  // truncate needs an existing file, hence the empty write first; it then extends the file with
  // zero bytes. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto sized = [&](const char* name, off_t size) {
    const std::filesystem::path path = dir / name;
    write_file(path, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  const auto huge = sized("huge.yml", 500 * 1024 * 1024);
  const auto over = sized("over.yml", kMaxReadFileBytes + 1);
  const auto at_limit = sized("limit.yml", kMaxReadFileBytes);

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "fifo", "not a regular file"},
      {dir / "zero", "not a regular file"},
      {huge, "file is larger than the limit of 16 MiB"},
      {over, "file is larger than the limit of 16 MiB"},
      {"/proc/self/maps", "a file of /proc is not read as a policy"},
      {"/proc/self/environ", "a file of /proc is not read as a policy"},
      {"/proc/1/status", "a file of /proc is not read as a policy"},
      {dir / "maps.yml", "a file of /proc is not read as a policy"},
  };
  // One second covers all eight refusals together, so none of them may wait for its source or read
  // it to an end.
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    auto policy = parse_policy_file(c.path);
    ASSERT_FALSE(policy) << c.path;
    EXPECT_EQ(policy.error().kind, ParseError::Kind::Io);
    EXPECT_EQ(policy.error().to_string(), c.error) << c.path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // The reader is called directly because the file holds only zero bytes, which are no policy;
  // getting the full size back shows that the limit is inclusive.
  auto bytes = read_regular_file(at_limit);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), kMaxReadFileBytes);
}

TEST(ParsePolicy, ReaderErrorsKeepTheReadersText) {
  auto policy = parse_policy("schema_version: 2\n");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().kind, ParseError::Kind::Yaml);
  EXPECT_EQ(policy.error().to_string(), policy.error().yaml.to_string());
  EXPECT_NE(policy.error().to_string().find("unsupported schema version 2 (expected 1)"),
            std::string::npos);
}

// An error quotes the value it refuses; when that value is a whole file, only its start.
TEST(ParsePolicy, ErrorsQuoteAtMostAnExcerptOfTheFile) {
  const std::string secret(64 * 1024, 'x');
  const std::string documents[] = {
      secret + "\n",                                 // the whole file one scalar
      "schema_version: \"" + secret + "\"\n",        // a quoted value
      "schema_version: 1\n? " + secret + "\n: 1\n",  // an unknown key
      "schema_version: 1\nfiles:\n  rules:\n  - {path: /a, action: " + secret + "}\n",  // a variant
      "schema_version: " + std::string(5000, '9') + "\n",  // an integer
      "schema_version: 1\nnetwork:\n  rules:\n  - {host: a.example, action: allow, ports: \"" +
          secret + "\"}\n",  // neither "all" nor a list
      "schema_version: 1\nenvironment:\n  rules:\n    allow: \"" + secret +
          "\"\n",  // the same, for names
  };
  // The oversized values are 5000 digits or 64 KiB long, so a message under 600 bytes cannot hold
  // one whole; the ellipsis shows that it was cut.
  for (const std::string& yaml : documents) {
    auto policy = parse_policy(yaml);
    ASSERT_FALSE(policy);
    const std::string text = policy.error().to_string();
    EXPECT_LT(text.size(), 600u) << text.substr(0, 200);
    EXPECT_NE(text.find("…"), std::string::npos) << text.substr(0, 200);
  }
}

TEST(ParsePolicy, UnquotedStarGetsTheQuotingHint) {
  // YAML takes `*` as the start of an alias. The star is at column 13, and the position given is
  // the dot after it, at column 14, which libyaml does not take in an alias name.
  auto policy = parse_policy("schema_version: 1\nnetwork:\n  rules:\n    - host: *.example.com\n");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().to_string(),
            "libyaml did not find expected alphabetic or numeric character while scanning an "
            "alias at line 4 column 14\n\nhint: strings starting with `*` must be quoted in "
            "YAML, e.g. host: \"*.example.com\"");
}

}  // namespace
}  // namespace tarn::policy
