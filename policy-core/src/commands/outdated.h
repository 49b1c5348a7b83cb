#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/console.h"

namespace tarn::policy::commands {

struct OutdatedDependency {
  std::string name;
  std::string requirement;
  std::string compatible;  // the newest version the requirement allows
  std::string latest;      // the newest version the registry lists
  std::optional<std::string> installed;
  bool needs_update = false;  // nothing installed, or not the compatible version
  bool has_newer = false;     // the registry has a version beyond the requirement
  bool operator==(const OutdatedDependency&) const = default;
};

struct OutdatedResult {
  std::vector<OutdatedDependency> outdated;
  std::vector<std::string> up_to_date;
};

// The `outdated` command: reports, for each registry dependency of the policy at `path`, whether
// the store holds the newest version its requirement allows and whether the registry at
// `registry` has newer ones beyond it. Writes nothing. Returns 0 or 1 (after one "Error: "
// line). `src_dir` replaces the store's source directory.
std::int32_t check_outdated_with_config(std::string_view path, std::string_view registry,
                                        const std::optional<std::filesystem::path>& src_dir,
                                        const Console& console = {});

std::int32_t check_outdated(std::string_view path, std::string_view registry);

tl::expected<OutdatedResult, std::string> check_outdated_internal(
    std::string_view path, std::string_view registry,
    const std::optional<std::filesystem::path>& src_dir);

}  // namespace tarn::policy::commands
