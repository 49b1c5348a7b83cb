#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/policy.h"

namespace tarn::policy {

// What one load of a policy with all its dependencies may cost, so that any load that is accepted
// finishes in a fraction of a second and a bounded amount of memory, whatever its files hold. A
// user's policy is loaded by the root daemon; these are far above any hand-written policy.
class LoadCost {
 public:
  // Policy files read in one load (a file reached along two paths counts twice).
  static constexpr std::size_t kMaxFiles = 256;
  // Bytes of all policy files read in one load.
  static constexpr std::size_t kMaxSourceBytes = 16u << 20;
  // Bytes of the patterns of all rules in one load; each rule counts at least kMinRuleBytes.
  static constexpr std::size_t kMaxPatternBytes = 512u << 10;
  static constexpr std::size_t kMinRuleBytes = 64;
  // Bytes of the file and exec patterns of a session once $CWD and $HOME are expanded: a working
  // directory may be 4 KiB deep, and each few bytes of "$CWD" stand for all of it.
  static constexpr std::size_t kMaxExpandedPatternBytes = 1u << 20;

  // Counts a file's text before it is parsed; the reason it is refused, or nothing.
  std::optional<std::string> add_source(std::string_view path, std::size_t bytes);
  // Counts a parsed policy's rules; the reason it is refused, or nothing.
  std::optional<std::string> add_rules(std::string_view path, const Policy& policy);

 private:
  std::size_t files_ = 0;
  std::size_t source_bytes_ = 0;
  std::size_t pattern_bytes_ = 0;
};

// The bytes the rules of `policy` hold in patterns, each rule at least LoadCost::kMinRuleBytes.
std::size_t rule_pattern_bytes(const Policy& policy);

}  // namespace tarn::policy
