/*
 * Checks small value types of the policy model: port lists, dependency maps and file operation bit
 * sets.
 */
#include "types/policy.h"

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

TEST(Ports, FromVecAndHashSet) {
  // An empty list means every port. That state has no finite set, so to_hashset returns no value
  // for it.
  EXPECT_TRUE(Ports::from_vec({}).is_all());
  EXPECT_FALSE(Ports::all().to_hashset());
  auto ports = Ports::from_vec({443, 443, 80});
  // The list keeps order and duplicates; the set drops the second 443.
  EXPECT_EQ(ports.list(), (std::vector<std::uint16_t>{443, 443, 80}));
  EXPECT_EQ(*ports.to_hashset(), (std::unordered_set<std::uint16_t>{80, 443}));
}

TEST(Dependencies, Operations) {
  Dependencies deps(Dependencies::Map{
      {"beta", LocalDep{"base.yml"}},
      {"alpha", LocalDep{"a.yml"}},
      {"Zeta", LocalDep{"z.yml"}},
      {"a", VersionDep{"^1.0"}},
      {"b", RegistryDep{"~2.1", "https://registry.example"}},
  });
  // Sorted by bytes, so "Zeta" comes before "alpha" (0x5A < 0x61).
  EXPECT_EQ(deps.local_deps(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Zeta", "z.yml"}, {"alpha", "a.yml"}, {"beta", "base.yml"}}));
  // Both kinds of versioned dependency are merged, and the registry address is dropped.
  EXPECT_EQ(deps.registry_deps(),
            (std::unordered_map<std::string, std::string>{{"a", "^1.0"}, {"b", "~2.1"}}));
  EXPECT_TRUE(deps.has_local_path("base.yml"));
  // Paths are compared as text, without normalizing "./".
  EXPECT_FALSE(deps.has_local_path("./base.yml"));
}

TEST(FileOperations, BitsAndSets) {
  // 31 is the five low bits; Rename is the highest of them, 16.
  EXPECT_EQ(FileOperations::all().bits(), 31);
  EXPECT_EQ(FileOperations::of(FileOperation::Rename).bits(), 16);
  FileOperations ops = FileOperations::none();
  ops.insert(FileOperation::Read);
  ops.insert(FileOperation::Read);
  EXPECT_EQ(ops.bits(), FileOperations::READ);
  EXPECT_TRUE(ops.contains(FileOperation::Read));
  EXPECT_FALSE(ops.contains(FileOperation::Write));
}

}  // namespace
}  // namespace tarn::policy
