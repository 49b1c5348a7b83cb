/*
 * Puts a conflict's variable name and its two source labels into one fixed sentence.
 */
#include "merge/merge_error.h"

#include <fmt/format.h>

namespace tarn::policy {

std::string MergeError::to_string() const {
  return fmt::format("Conflicting environment variable '{}': set to different values by {} and {}",
                     name, first_source, second_source);
}

}  // namespace tarn::policy
