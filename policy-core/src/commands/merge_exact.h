#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "types/policy.h"

namespace tarn::policy::commands {

// The exact stage of `merge`, also the clean-up of `lint --fix`: removes rules that add
// nothing. A rule is only folded into or replaced by a broader rule when no rule of the other
// action could then win where it used to (see ReplacementCheck); `has_dependencies` says
// whether the policy has dependencies, whose rules the file does not show.

// Folds file rules that differ only in their operations into the first of them.
void merge_fs_operations(std::vector<FilesystemRule>& rules, bool has_dependencies);
// Removes file rules that a wildcard rule of the same action and precedence covers, with at
// least their operations.
void subsume_fs_rules(std::vector<FilesystemRule>& rules, bool has_dependencies);
// Folds network rules that differ only in their ports into the first of them.
void merge_net_ports(std::vector<NetworkRule>& rules, bool has_dependencies);
// Removes host-name rules that a "*.suffix" rule of the same action, precedence, direction and
// transports covers with at least their ports.
void subsume_net_rules(std::vector<NetworkRule>& rules, bool has_dependencies);
// Removes exec rules that a wildcard rule without subcommand and arguments covers.
void subsume_exec_rules(std::vector<ExecRule>& rules, bool has_dependencies);

// True when `a` holds every port of `b`.
bool ports_are_superset(const Ports& a, const Ports& b);

// Whether `pattern`, a wildcard path of the forms the wildcard stage writes ("{}/**", "{}/*",
// "{}*"), covers `path`, byte for byte. A pattern with anything after its first '*' other than
// these forms covers nothing.
bool path_matches_wildcard(std::string_view path, std::string_view pattern);

// Runs the whole stage over every present section; returns the number of rules removed.
std::size_t run_exact_stage(Policy& policy);

}  // namespace tarn::policy::commands
