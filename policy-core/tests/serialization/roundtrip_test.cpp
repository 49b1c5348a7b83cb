/*
 * Runs the policy fixtures through reader and writer in both directions and expects neither step
 * to lose or alter anything. The files are gathered from the listed directories, and each is
 * tested as read and again after normalization. Equal policies show that the text holds all the
 * data, and equal bytes show that the output is stable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/format.h"
#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

// Every policy fixture that the reader accepts; directories that do not exist are skipped.
const std::vector<std::string> kFixtureDirs = {
    "serialization/testdata/roundtrip",
    "commands/testdata/canonical",
};

std::vector<std::filesystem::path> fixtures() {
  std::vector<std::filesystem::path> out;
  for (const std::string& dir : kFixtureDirs) {
    const std::filesystem::path root = std::filesystem::path(TARN_TESTDATA_DIR) / dir;
    if (!std::filesystem::is_directory(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().extension() == ".yml") {
        out.push_back(entry.path());
      }
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Read, write, read again: an equal policy; write again: the same bytes. Once as read, once in
// canonical form.
TEST(RoundTrip, EveryFixtureReadsBackEqualAndWritesTheSameBytes) {
  const auto files = fixtures();
  // Missing directories are skipped without an error, so an empty list has to fail here, or the
  // loop would pass having tested nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    auto read = read_policy_yaml(read_file(file));
    ASSERT_TRUE(read) << read.error().to_string();

    // Normalization changes its argument, so it works on a copy and the policy as read stays
    // available for the loop.
    Policy canonical = *read;
    sort_and_normalize_policy(canonical, "/home/dev", "/home/dev/project");
    for (const Policy& policy : {*read, canonical}) {
      auto written = serialize_policy(policy);
      ASSERT_TRUE(written) << written.error();
      auto again = read_policy_yaml(*written);
      ASSERT_TRUE(again) << again.error().to_string() << "\n" << *written;
      EXPECT_EQ(*again, policy) << *written;
      // The write is known to have succeeded, so equality demands a second success with identical
      // text.
      EXPECT_EQ(serialize_policy(*again), written);
    }
  }
}

}  // namespace
}  // namespace tarn::policy
