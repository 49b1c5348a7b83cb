/*
 * Flattens a dependency tree into one rule list per section. merge_policies walks the policies in
 * the given order, pairs each rule with a priority computed from the rule and its source, and
 * feeds environment sections to an EnvironmentMerger, which can stop the merge with a conflict.
 * Only when all rules are collected is each list sorted by priority and stripped of duplicates by
 * a text key, so the input order decides ties. merged_to_policy later copies the rules without
 * their priorities.
 */
#include "merge/merge.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "precedence/precedence.h"

namespace tarn::policy {
namespace {

RuleSource rule_source(const PolicyWithSource& p) {
  return p.source ? RuleSource::labeled(*p.source) : RuleSource::root();
}

// Length-prefixed, so that no text can pose as a field boundary.
void append_field(std::string& key, std::string_view text) {
  // "a" and "bc" give "1:a2:bc", while "ab" and "c" give "2:ab1:c"; plain joining would make both
  // "abc".
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// Keeps an absent text apart from an empty one: the first adds "-", the second "+0:".
void append_optional_field(std::string& key, const std::optional<std::string>& text) {
  if (!text) {
    key += '-';
    return;
  }
  key += '+';
  append_field(key, *text);
}

// The variant's index leads, so a flag and an option with the same text get different keys.
void append_selector(std::string& key, const ArgSelector& selector) {
  key += static_cast<char>('0' + selector.index());
  if (const auto* flag = std::get_if<ArgFlag>(&selector)) {
    append_field(key, flag->flag);
  } else if (const auto* option = std::get_if<ArgOption>(&selector)) {
    append_field(key, option->option);
    append_optional_field(key, option->value);
  } else if (const auto* positional = std::get_if<ArgPositional>(&selector)) {
    append_field(key, positional->positional);
    key += positional->index ? std::to_string(*positional->index) : std::string("-");
    // The index has no length prefix, so the semicolon ends it; otherwise its digits could run
    // into the digit that opens the next selector.
    key += ';';
  }
}

std::string file_rule_key(const FilesystemRule& rule) {
  return fmt::format("{}|{}|{}", rule.path, rule.operations.bits(), debug_string(rule.action));
}

// Only the class name needs a length, because the action ends the key.
std::string io_device_rule_key(const IoDeviceRule& rule) {
  std::string key;
  append_field(key, rule.class_name);
  key += debug_string(rule.action);
  return key;
}

template <typename Sourced, typename KeyFn>
void sort_and_deduplicate(std::vector<Sourced>& rules, KeyFn key_of) {
  // Stability keeps rules of equal priority in visiting order: priorities 5, 9, 5 become 9, first
  // 5, second 5. If the two fives share a key, the first one survives below.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Sourced& a, const Sourced& b) { return a.priority > b.priority; });
  std::unordered_set<std::string> seen;
  std::vector<Sourced> kept;
  kept.reserve(rules.size());
  for (Sourced& r : rules) {
    // The key is built before the rule is moved from. A repeated key fails to insert, so the
    // highest-ranked copy of a rule is the one kept.
    if (seen.insert(key_of(r.rule)).second) kept.push_back(std::move(r));
  }
  rules = std::move(kept);
}

// The environment sections of the tree, with the rule that a dependency may not contradict
// another dependency on a value that the root leaves open.
class EnvironmentMerger {
 public:
  // Gathers the root's names up front, because the root is listed last and conflicts between
  // dependencies must be judged before its section is reached.
  explicit EnvironmentMerger(const std::vector<PolicyWithSource>& policies) {
    for (const PolicyWithSource& p : policies) {
      if (!p.is_root() || !p.policy.environment) continue;
      if (const auto& set = p.policy.environment->rules.set) {
        for (const auto& [name, value] : *set) root_set_names_.insert(name);
      }
    }
  }

  // The policy must have an environment section; it is dereferenced here without a check.
  tl::expected<void, MergeError> add(const PolicyWithSource& p) {
    const EnvironmentRules& rules = p.policy.environment->rules;
    // Created even when the section holds no entries, so that take() reports that a section was
    // present.
    if (!environment_) environment_.emplace();
    if (rules.allow) {
      if (std::holds_alternative<EnvironmentAllowAll>(*rules.allow)) {
        environment_->add_allow_all(p.source);
      } else {
        environment_->add_allow_patterns(std::get<std::vector<std::string>>(*rules.allow),
                                         p.source);
      }
    }
    if (rules.deny) environment_->add_deny_patterns(*rules.deny, p.source);
    if (!rules.set) return {};
    // Sorted names make the reported conflict independent of the hash map's order.
    const std::map<std::string, std::string> set(rules.set->begin(), rules.set->end());
    for (const auto& [name, value] : set) {
      if (p.is_root()) {
        // Replaces a value that a dependency set earlier, and takes no part in the conflict check.
        environment_->add_set_value(name, value);
        continue;
      }
      const auto first = first_set_.find(name);
      if (first == first_set_.end()) {
        // Remembers the value with its label, as later dependencies are compared with this first
        // setter.
        first_set_.emplace(name, std::make_pair(value, *p.source));
        // A name that already has a value keeps it, so a root value added earlier would not be
        // overwritten.
        if (!environment_->set_values().contains(name)) environment_->add_set_value(name, value);
        continue;
      }
      const auto& [first_value, first_label] = first->second;
      // With A=1 from x@1 and A=2 from y@1 the merge fails. If the root sets A=3, the difference
      // is passed over and the root's entry later replaces the 1. Two entries under the same label
      // do not conflict; the first value stays.
      if (first_value != value && first_label != *p.source && !root_set_names_.contains(name)) {
        return tl::unexpected(MergeError{name, first_label, *p.source});
      }
    }
    return {};
  }

  std::optional<SourcedEnvironment> take() { return std::move(environment_); }

 private:
  std::unordered_set<std::string> root_set_names_;
  std::map<std::string, std::pair<std::string, std::string>> first_set_;  // value, label
  std::optional<SourcedEnvironment> environment_;
};

// Leaves the section absent when there are no rules, instead of creating an empty one.
template <typename Section, typename Rule>
void copy_rules(std::optional<Section>& section, const std::vector<Rule>& rules) {
  if (rules.empty()) return;
  section.emplace();
  section->rules.reserve(rules.size());
  for (const auto& r : rules) section->rules.push_back(r.rule);
}

}  // namespace

std::string network_selector_key(const NetworkRule& rule) {
  std::string ports = "all";
  if (!rule.ports.is_all()) {
    // Sorting a copy makes the written order irrelevant: 443, 80 and 80, 443 both give "[80,
    // 443]", and the rule itself is unchanged.
    std::vector<std::uint16_t> sorted = rule.ports.list();
    std::sort(sorted.begin(), sorted.end());
    ports = fmt::format("[{}]", fmt::join(sorted, ", "));
  }
  const std::string_view direction = rule.direction ? debug_string(*rule.direction) : "both";
  return fmt::format("{}|{}|{}|{}", rule.host.to_string(), ports, direction,
                     debug_string(rule.action));
}

std::string exec_rule_key(const ExecRule& rule) {
  std::string key;
  append_field(key, rule.path);
  append_optional_field(key, rule.subcommand);
  // No argument list gives "-" and an empty list "+0:", so the two stay distinct rules. The count
  // tells how many selectors follow.
  if (!rule.args) {
    key += '-';
  } else {
    key += '+';
    key += std::to_string(rule.args->size());
    key += ':';
    for (const ArgSelector& selector : *rule.args) append_selector(key, selector);
  }
  key += debug_string(rule.action);
  return key;
}

tl::expected<MergedPolicy, MergeError> merge_policies(std::vector<PolicyWithSource> policies) {
  MergedPolicy merged;
  EnvironmentMerger environment(policies);
  for (const PolicyWithSource& p : policies) {
    const RuleSource source = rule_source(p);
    if (p.policy.files) {
      for (const FilesystemRule& r : p.policy.files->rules) {
        merged.files.push_back({r, filesystem_rule_precedence(r, source)});
      }
    }
    if (p.policy.network) {
      for (const NetworkRule& r : p.policy.network->rules) {
        merged.network.push_back({r, network_rule_precedence(r, source)});
      }
    }
    if (p.policy.exec) {
      for (const ExecRule& r : p.policy.exec->rules) {
        merged.exec.push_back({r, exec_rule_precedence(r, source)});
      }
    }
    if (p.policy.io_devices) {
      for (const IoDeviceRule& r : p.policy.io_devices->rules) {
        merged.io_devices.push_back({r, io_device_rule_precedence(r, source)});
      }
    }
    if (p.policy.environment) {
      // The first conflict ends the merge, and the rules gathered so far are discarded.
      if (auto added = environment.add(p); !added) return tl::unexpected(added.error());
    }
  }
  merged.environment = environment.take();

  sort_and_deduplicate(merged.files, file_rule_key);
  sort_and_deduplicate(merged.network, network_selector_key);
  sort_and_deduplicate(merged.exec, exec_rule_key);
  sort_and_deduplicate(merged.io_devices, io_device_rule_key);
  return merged;
}

Policy merged_to_policy(const MergedPolicy& merged) {
  Policy policy;
  policy.schema_version = 1;
  copy_rules(policy.files, merged.files);
  copy_rules(policy.network, merged.network);
  copy_rules(policy.exec, merged.exec);
  copy_rules(policy.io_devices, merged.io_devices);
  return policy;
}

}  // namespace tarn::policy
