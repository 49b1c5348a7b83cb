#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "types/policy.h"

namespace tarn::policy {

// The canonical form of a policy file: the same document always gives the same text, so a
// rewrite changes only what changed. Callers sort and normalise their own copy, then serialise.

// The first line of every policy file, with the empty line after it: points editors at the
// policy schema under the default registry.
std::string schema_comment();

// Rewrites a path under the working directory as "." or "./rest" and one under the home
// directory as "~" or "~/rest" ($CWD and $HOME likewise); the working directory is tried first.
// Byte comparison on whole components; nothing is resolved. A home or working directory that is
// empty or not valid UTF-8 counts as not given.
std::string normalize_path(std::string_view path, std::optional<std::string_view> home,
                           std::optional<std::string_view> cwd);

// Orders hosts by their labels read from the right up to the public suffix, then by the suffix:
// (labels before the suffix in reverse order, the suffix). Addresses and blocks sort by their
// text with an empty second key.
std::pair<std::string, std::string> reverse_domain_sort_key(const HostPattern& host);

// Normalises file and exec paths and sorts, stably and by bytes: file and exec rules by path,
// network rules by host key, I/O device rules by class, and the environment's deny list and
// allow list. Nothing is merged or removed; `set` is written in name order anyway.
void sort_and_normalize_policy(Policy& policy, std::optional<std::string_view> home,
                               std::optional<std::string_view> cwd);

// The schema comment followed by the YAML form. Does not sort. Fails only when the YAML writer
// does (a string that is not valid UTF-8).
tl::expected<std::string, std::string> serialize_policy(const Policy& policy);

}  // namespace tarn::policy
