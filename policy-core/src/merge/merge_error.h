#pragma once

#include <string>

namespace tarn::policy {

// Two dependencies set one environment variable to different values and the root does not
// settle it.
struct MergeError {
  std::string name;
  std::string first_source;
  std::string second_source;

  // "Conflicting environment variable '{}': set to different values by {} and {}"
  std::string to_string() const;
  bool operator==(const MergeError&) const = default;
};

}  // namespace tarn::policy
