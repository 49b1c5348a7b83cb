#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy {

// Where a merged rule came from: the project's own policy file, or a dependency by its label.
class RuleSource {
 public:
  struct Root {
    bool operator==(const Root&) const = default;
  };
  struct Labeled {
    std::string label;
    bool operator==(const Labeled&) const = default;
  };

  RuleSource() = default;  // Root
  static RuleSource root() { return RuleSource(); }
  static RuleSource labeled(std::string label) { return RuleSource(Labeled{std::move(label)}); }

  bool is_root() const noexcept { return std::holds_alternative<Root>(value_); }
  const std::variant<Root, Labeled>& value() const noexcept { return value_; }

  // "local" for the root, else the label.
  std::string to_string() const;

  bool operator==(const RuleSource&) const = default;

 private:
  explicit RuleSource(Labeled labeled) : value_(std::move(labeled)) {}
  std::variant<Root, Labeled> value_;
};

// The priority every kind of rule shares: its explicit `precedence` when set, else
// 50 + kind score + 3 per qualifier + 3 when it denies + 10 for the root policy. Saturates
// rather than overflows on absurd inputs.
std::int32_t rule_priority(std::optional<std::int32_t> precedence, std::int64_t kind_score,
                           int qualifiers, Action action, const RuleSource& source) noexcept;

// How precise a path pattern is: literal components count most, wildcards least.
std::int32_t path_specificity(std::string_view pattern) noexcept;

// The score of an environment-variable name pattern or an I/O-device class pattern.
std::int32_t env_pattern_specificity(std::string_view pattern) noexcept;

// The host score of a network rule's destination.
std::int32_t host_specificity(const HostPattern& host) noexcept;

// The weight of one argument selector of an exec rule.
std::int32_t arg_selector_weight(const ArgSelector& selector) noexcept;

// The priority of each kind of rule, from its own policy (`source`); the engine compiles with the
// root's, the merge with each file's.
std::int32_t filesystem_rule_precedence(const FilesystemRule& rule,
                                        const RuleSource& source) noexcept;
std::int32_t io_device_rule_precedence(const IoDeviceRule& rule, const RuleSource& source) noexcept;
std::int32_t network_rule_precedence(const NetworkRule& rule, const RuleSource& source) noexcept;
std::int32_t exec_rule_precedence(const ExecRule& rule, const RuleSource& source) noexcept;

}  // namespace tarn::policy
