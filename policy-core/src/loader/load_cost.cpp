/*
 * Keeps running totals of what one load reads and refuses the load once a total passes its limit.
 * add_source counts files and their bytes, add_rules adds the result of rule_pattern_bytes, and
 * both return a message on refusal. The totals are never reset, so one LoadCost has to be passed
 * through a whole load and a new load needs a fresh one.
 */
#include "loader/load_cost.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace tarn::policy {
namespace {

// A rule of 10 bytes counts as 64 and one of 100 bytes as 100. The floor also bounds the number of
// rules: 524288 / 64 allows at most 8192.
std::size_t rule_bytes(std::size_t patterns) { return std::max(patterns, LoadCost::kMinRuleBytes); }

std::size_t arg_bytes(const ArgSelector& arg) {
  return std::visit(
      [](const auto& a) -> std::size_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ArgFlag>) {
          return a.flag.size();
        } else if constexpr (std::is_same_v<T, ArgOption>) {
          return a.option.size() + (a.value ? a.value->size() : 0);
        } else if constexpr (std::is_same_v<T, ArgPositional>) {
          return a.positional.size();
        } else {
          // The remaining kinds of selector count one byte.
          return 1;
        }
      },
      arg);
}

}  // namespace

std::size_t rule_pattern_bytes(const Policy& policy) {
  std::size_t total = 0;
  if (policy.files) {
    for (const auto& r : policy.files->rules) total += rule_bytes(r.path.size());
  }
  if (policy.network) {
    for (const auto& r : policy.network->rules) {
      const auto* name = r.host.as_hostname();
      // A host that is not a host name adds nothing, and each port entry adds 2: an 11-byte name
      // with two entries gives 15, which the floor raises to 64.
      total += rule_bytes((name != nullptr ? name->text.size() : 0) + r.ports.list().size() * 2);
    }
  }
  if (policy.exec) {
    for (const auto& r : policy.exec->rules) {
      std::size_t bytes = r.path.size() + (r.subcommand ? r.subcommand->size() : 0);
      if (r.args) {
        for (const auto& a : *r.args) bytes += arg_bytes(a);
      }
      total += rule_bytes(bytes);
    }
  }
  if (policy.io_devices) {
    for (const auto& r : policy.io_devices->rules) total += rule_bytes(r.class_name.size());
  }
  if (policy.environment) {
    const EnvironmentRules& e = policy.environment->rules;
    // Only an allow setting that holds a list of names is counted; another alternative of the
    // variant adds nothing.
    if (const auto* names = e.allow ? std::get_if<std::vector<std::string>>(&*e.allow) : nullptr) {
      for (const auto& n : *names) total += rule_bytes(n.size());
    }
    if (e.deny) {
      for (const auto& n : *e.deny) total += rule_bytes(n.size());
    }
    if (e.set) {
      for (const auto& [name, value] : *e.set) total += rule_bytes(name.size() + value.size());
    }
  }
  return total;
}

std::optional<std::string> LoadCost::add_source(std::string_view path, std::size_t bytes) {
  // Counted before the comparison, so the 256th file passes and the 257th is refused.
  if (++files_ > kMaxFiles) {
    return fmt::format("{}: the policy and its dependencies are more than {} files", path,
                       kMaxFiles);
  }
  source_bytes_ += bytes;
  // A total of exactly 16777216 bytes is still accepted. A refused file stays in the total, so
  // later calls are refused as well.
  if (source_bytes_ > kMaxSourceBytes) {
    return fmt::format("{}: the policy and its dependencies are more than {} bytes", path,
                       kMaxSourceBytes);
  }
  return std::nullopt;
}

std::optional<std::string> LoadCost::add_rules(std::string_view path, const Policy& policy) {
  pattern_bytes_ += rule_pattern_bytes(policy);
  if (pattern_bytes_ > kMaxPatternBytes) {
    return fmt::format(
        "{}: the rules of the policy and its dependencies hold more than {} bytes of patterns "
        "(each rule counts at least {})",
        path, kMaxPatternBytes, kMinRuleBytes);
  }
  return std::nullopt;
}

}  // namespace tarn::policy
