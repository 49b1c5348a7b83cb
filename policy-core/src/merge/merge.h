#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "merge/merge_error.h"
#include "merge/policy_with_source.h"
#include "merge/sourced_environment.h"
#include "types/policy.h"

namespace tarn::policy {

// Rules with the priority they were ordered by; the root's rules rank above dependencies'.
struct SourcedFilesystemRule {
  FilesystemRule rule;
  std::int32_t priority = 0;
  bool operator==(const SourcedFilesystemRule&) const = default;
};
struct SourcedNetworkRule {
  NetworkRule rule;
  std::int32_t priority = 0;
  bool operator==(const SourcedNetworkRule&) const = default;
};
struct SourcedExecRule {
  ExecRule rule;
  std::int32_t priority = 0;
  bool operator==(const SourcedExecRule&) const = default;
};
struct SourcedIoDeviceRule {
  IoDeviceRule rule;
  std::int32_t priority = 0;
  bool operator==(const SourcedIoDeviceRule&) const = default;
};

// A dependency tree merged into one set of rules, each list sorted by priority (highest first)
// and free of duplicates.
struct MergedPolicy {
  std::vector<SourcedFilesystemRule> files;
  std::vector<SourcedNetworkRule> network;
  std::vector<SourcedExecRule> exec;
  std::vector<SourcedIoDeviceRule> io_devices;
  // Present when any policy of the tree has an environment section, even an empty one.
  std::optional<SourcedEnvironment> environment;
};

// Merges a dependency tree listed with its dependencies first and the root (the one policy
// without a source label) last; earlier entries win ties.
tl::expected<MergedPolicy, MergeError> merge_policies(std::vector<PolicyWithSource> policies);

// The merged rules as a policy: schema version 1, non-empty sections only, no publish block,
// dependencies or environment.
Policy merged_to_policy(const MergedPolicy& merged);

// "host|ports|direction|action": the key that makes two network rules duplicates. The
// transport is not part of it.
std::string network_selector_key(const NetworkRule& rule);

// The key that makes two exec rules duplicates: path, sub-command, argument selectors and
// action. Rules that differ in sub-command or selectors grant different things and both stay.
std::string exec_rule_key(const ExecRule& rule);

}  // namespace tarn::policy
