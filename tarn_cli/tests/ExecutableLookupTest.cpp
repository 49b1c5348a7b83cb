/*
 * Runs resolveExecutable over a table of names and search paths, against a temporary tree built
 * for the test.
 */
#include "ExecutableLookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace tarn::cli {
namespace {

TEST(ResolveExecutableTest, SearchesThePathInOrder) {
  testing::TempDir dir;
  const auto first = dir / "first";
  const auto second = dir / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  dir.write("first/tool", "#!/bin/sh\n");  // not executable: skipped
  ::chmod((first / "tool").c_str(), 0644);
  dir.write("second/tool", "#!/bin/sh\n");
  ::chmod((second / "tool").c_str(), 0755);
  // A directory normally carries execute bits, so a lookup that checked only those would wrongly
  // return this one.
  std::filesystem::create_directories(second / "dironly");
  const std::string missing = (dir / "missing").string();
  // Reads missing::first:second, so the lookup has to get past an absent directory, an empty entry
  // and the 0644 file before it finds second/tool.
  const std::string path = missing + "::" + first.string() + ":" + second.string();

  struct Case {
    std::string name;
    std::optional<std::string> searchPath;
    std::optional<std::string> expected;
  };
  // A name with a slash comes back unchanged, with no search and no check that it exists.
  const Case cases[] = {
      {"tool", path, (second / "tool").string()},
      {"dironly", path, std::nullopt},
      {"absent", path, std::nullopt},
      {"./not-there", path, "./not-there"},
      {"/no/such/file", std::nullopt, "/no/such/file"},
      {"tool", std::nullopt, std::nullopt},
      {"tool", std::string(""), std::nullopt},
      {"", path, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveExecutable(c.name, c.searchPath), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarn::cli
