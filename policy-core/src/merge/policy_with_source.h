#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/policy.h"

namespace tarn::policy {

// One policy of a dependency tree with the label of where it came from: none for the project's
// own (root) policy file, the file name of a local dependency, "name@version" of a registry one.
struct PolicyWithSource {
  Policy policy;
  std::optional<std::string> source;
  // The file it was read from, canonical, for a local one.
  std::optional<std::filesystem::path> file = std::nullopt;

  static PolicyWithSource root(Policy policy) { return {std::move(policy), std::nullopt}; }
  static PolicyWithSource labeled(Policy policy, std::string label) {
    return {std::move(policy), std::move(label)};
  }
  static PolicyWithSource dependency(Policy policy, std::string_view name,
                                     std::string_view version) {
    return {std::move(policy), fmt::format("{}@{}", name, version)};
  }

  bool is_root() const noexcept { return !source.has_value(); }
};

}  // namespace tarn::policy
