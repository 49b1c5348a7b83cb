#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "es/linux/ProcessView.h"

namespace tarn::platform {
namespace {

// Only a path the kernel resolves name by name, as written, has its own spelling as its path.
TEST(ProcessViewTest, APlainAbsolutePathIsWrittenAsTheKernelNamesItsFile) {
  const struct {
    const char* path;
    std::optional<std::string> plain;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/usr/lib/x", "/usr/lib/x"},
      {"/usr//lib///x", "/usr/lib/x"},
      {"/usr/lib/", "/usr/lib"},
      {"/a/.hidden/..b", "/a/.hidden/..b"},
      {"", std::nullopt},
      {"usr/lib", std::nullopt},
      {"/usr/./lib/.", "/usr/lib"},
      {"/.", "/"},
      {"/usr/lib/..", std::nullopt},
      {"/usr/../lib", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainAbsolutePath(c.path), c.plain) << c.path;
  }
}

TEST(ProcessViewTest, LinkedDirectoriesAreRememberedByTheirPath) {
  LinkedDirectories hints;
  EXPECT_FALSE(hints.has("/lib"));
  hints.add("/lib");
  EXPECT_TRUE(hints.has("/lib"));
  EXPECT_FALSE(hints.has("/lib64"));
  EXPECT_FALSE(hints.has(""));
}

}  // namespace
}  // namespace tarn::platform
