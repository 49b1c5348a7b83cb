/*
 * Runs the merge command on one policy file: reads it, lets the exact stage drop rules, then hands
 * the same in-memory policy to the wildcard stage together with a save callback. Both stages write
 * through save_policy, and their counts add up to the one line printed at the end.
 */
#include "commands/merge_rules.h"

#include <iostream>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/format.h"
#include "commands/merge_exact.h"
#include "commands/merge_wildcard.h"
#include "commands/policy_input.h"
#include "commands/working_dirs.h"

namespace tarn::policy::commands {

namespace merge {

tl::expected<void, std::string> save_policy(Policy& policy, const std::filesystem::path& path,
                                            std::string_view name) {
  // Sorting works on the caller's object, not on a copy, so positions or references into its rule
  // lists must not be carried across a save.
  sort_and_normalize_for_writing(policy);
  auto text = serialize_policy(policy);
  if (!text) return tl::unexpected(fmt::format("Failed to serialize policy: {}", text.error()));
  if (auto written = atomic_write_file(path, *text); !written) {
    return tl::unexpected(fmt::format("Failed to write {}: {}", name, written.error()));
  }
  return {};
}

}  // namespace merge

std::int32_t merge_rules(std::string_view path, bool yes, std::istream& in, std::ostream& out,
                         std::ostream& err) {
  const PolicyInput input = PolicyInput::of(path);
  std::optional<Policy> policy = input.read(err);
  if (!policy) return 1;
  const std::filesystem::path& resolved = input.resolved;
  const std::string& name = input.name;

  const SavePolicy save = [&](Policy& p) { return merge::save_policy(p, resolved, name); };
  std::size_t merged = run_exact_stage(*policy);
  if (merged > 0) {
    // Saved before the first question, so the exact result is on disk even when every proposal is
    // declined or the wildcard stage fails.
    if (auto saved = save(*policy); !saved) {
      err << "error: " << saved.error() << "\n";
      return 1;
    }
  }

  auto wildcards = run_wildcard_stage(*policy, yes, in, out, save);
  if (!wildcards) {
    err << "error: " << wildcards.error() << "\n";
    return 1;
  }
  merged += *wildcards;

  if (merged > 0) {
    out << "Merged " << merged << " rules in " << name << "\n";
  } else {
    out << "No rules to merge in " << name << "\n";
  }
  return 0;
}

std::int32_t merge_rules(std::string_view path, bool yes) {
  return merge_rules(path, yes, std::cin, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
