/*
 * Checks how JSON replies from the registry become typed records: errors, policy metadata, version
 * dependencies, policy info and search results. The tests feed literal JSON to the read functions,
 * then look at the parsed value or the error text. Those texts carry a line and column, so they
 * pin where parsing stopped as well as why. Together the cases separate a field that is absent,
 * one that is null and one of the wrong type.
 */
#include "registry_client/records.h"

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

constexpr std::string_view kLatest =
    R"({"name": "a/b", "version": "1.0.0", "download_url": "https://r/d"})";

// Splices `latest` in as raw JSON, so a caller can pass an object or a bare `null`. The text
// before it is 49 characters long, and the columns expected below build on that: `null` ends at
// column 49 + 4 = 53.
std::string metadata(std::string_view latest) {
  return R"({"name": "a/b", "versions": ["1.0.0"], "latest": )" + std::string(latest) + "}";
}

TEST(RegistryRecords, ErrorResponses) {
  auto two_keys = read_error_response(R"({"error": "gone", "code": 7})");
  ASSERT_TRUE(two_keys);
  EXPECT_EQ(two_keys->error, "gone");
  EXPECT_EQ(read_error_response("{}").error(), "missing field `error` at line 1 column 2");
  EXPECT_FALSE(read_error_response("<html>"));
}

TEST(RegistryRecords, PolicyMetadata) {
  auto plain = read_policy_metadata(metadata(kLatest));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->latest.yanked);
  EXPECT_EQ(plain->latest.download_url, "https://r/d");

  // Null stands for "no value" in `yank_reason`, while a null `yanked` is an error in the table
  // below, although leaving `yanked` out reads as false.
  auto yanked = read_policy_metadata(metadata(
      R"({"name": "a/b", "version": "1.0.0", "download_url": "d", "yanked": true,
          "yank_reason": null, "license": "MIT", "description": null})"));
  ASSERT_TRUE(yanked) << yanked.error();
  EXPECT_TRUE(yanked->latest.yanked);
  EXPECT_FALSE(yanked->latest.yank_reason);
  EXPECT_EQ(yanked->latest.license, "MIT");

  struct Case {
    std::string body;
    std::string error;
  };
  // The column is that of the last character read. The object lacking `download_url` is 35
  // characters long, so its closing brace is column 49 + 35 = 84. An empty expected text means the
  // body must fail but the wording is left open.
  const Case failures[] = {
      {metadata(R"({"name": "a/b", "version": "1.0.0"})"),
       "missing field `download_url` at line 1 column 84"},
      {metadata(R"({"name": "a/b", "version": "1.0.0", "download_url": "d", "yanked": null})"),
       "invalid type: null, expected a boolean at line 1 column 120"},
      {metadata("null"),
       "invalid type: null, expected struct PolicyVersionMetadata at line 1 column 53"},
      {R"({"name": "a/b", "name": "a/c", "versions": [], "latest": {}})",
       "duplicate field `name` at line 1 column 22"},
      {R"({"name": "a/b", "versions": [1], "latest": {}})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"("a/b")",
       "invalid type: string \"a/b\", expected struct PolicyMetadataResponse at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct PolicyMetadataResponse at line 1 column 1"},
      {metadata(kLatest) + "x", ""},
      {"", ""},
  };
  for (const Case& c : failures) {
    auto result = read_policy_metadata(c.body);
    ASSERT_FALSE(result) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error) << c.body;
    }
  }
}

TEST(RegistryRecords, VersionMetadataDependencies) {
  const std::string bodies[] = {
      R"({"name": "a/b", "latest": {"version": "1.0.0", "download_url": "d"}})",
      R"({"name": "a/b", "latest": {"version": "1.0.0", "download_url": "d", "dependencies": null}})",
      R"({"name": "a/b", "latest": {"version": "1.0.0", "download_url": "d", "dependencies": {}}})",
  };
  for (const auto& body : bodies) {
    auto read = read_version_metadata(body);
    ASSERT_TRUE(read) << read.error();
    // Accepts both an empty optional and an empty map, so callers must treat the two alike.
    EXPECT_TRUE(read->latest.dependencies.value_or(DependencyMap{}).empty()) << body;
  }
  auto deps = read_version_metadata(
      R"({"name": "a/b", "latest": {"version": "1.0.0", "download_url": "d",
          "dependencies": {"registry": {"x/y": "^1", "x/y": "^2"}}}})");
  ASSERT_TRUE(deps);
  // Inside the dependency map a repeated key is no error and the last value wins, unlike a
  // repeated record field such as `name`.
  EXPECT_EQ(deps->latest.dependencies->at("x/y"), "^2");
  EXPECT_FALSE(read_version_metadata(
      R"({"name": "a/b", "latest": {"version": "1.0.0", "download_url": "d",
          "dependencies": {"registry": {"x/y": 1}}}})"));
}

TEST(RegistryRecords, InfoAndSearch) {
  const std::string info = R"({"name": "a/b", "versions": ["1.0.0"], "latest": {"name": "a/b",
      "version": "1.0.0", "download_url": "d", "authors": null}})";
  auto read = read_policy_info(info);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->latest.authors);
  EXPECT_FALSE(read_policy_info(R"({"name": "a/b", "versions": [], "latest": {"name": "a/b",
      "version": "1.0.0", "download_url": "d", "authors": [1]}})"));

  auto empty = read_search_response(R"({"results": [], "total": 0})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
  auto hit = read_search_response(
      R"({"results": [{"name": "a/b", "version": "1.0.0", "namespace": "a"}], "total": 1})");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->results.at(0).namespace_, "a");
  const std::string failures[] = {
      R"({"results": []})",
      R"({"results": [], "total": -1})",
      R"({"results": [], "total": 2.5})",
      R"({"results": [{"name": "a/b"}], "total": 1})",
  };
  for (const auto& body : failures) EXPECT_FALSE(read_search_response(body)) << body;
  EXPECT_EQ(read_search_response(R"({"results": [], "total": -1})").error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 27");
}

}  // namespace
}  // namespace tarn::policy
