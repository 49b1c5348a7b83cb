/*
 * Edits the dependency map of a policy file: remove_dependencies_internal parses the file, erases
 * the requested entries and saves, and remove_dependencies turns the collected result into output
 * and an exit status. Requests that match nothing are gathered in `not_found` and do not stop the
 * others.
 */
#include "commands/remove.h"

#include <system_error>

#include "commands/common.h"
#include "parser/parser.h"
#include "text/terminal_text.h"

namespace tarn::policy::commands {
namespace {

using unicode::LineBreaks;
using unicode::terminal_text;

// Strips repeatedly, so '././lib/a.yml' equals 'lib/a.yml'; nothing else is normalised.
std::string_view without_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

bool remove_local(Dependencies::Map& entries, std::string_view local) {
  const std::string_view wanted = without_dot_slash(local);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const auto* dep = std::get_if<LocalDep>(&it->second);
    if (dep && without_dot_slash(dep->path) == wanted) {
      // Returning at once keeps the erased iterator from being used again; a second entry with the
      // same path stays.
      entries.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

tl::expected<RemoveResult, std::string> remove_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names,
    const std::optional<std::string>& local) {
  if (names.empty() && !local) {
    return tl::unexpected(
        std::string("No dependencies specified. Use policy names or --local <path>"));
  }
  RemoveResult result;
  result.policy_path = resolve_path(path);
  std::error_code ec;
  if (!std::filesystem::exists(result.policy_path, ec))
    return tl::unexpected("Policy file not found: " + result.policy_path.string());
  auto policy = parse_policy_file(result.policy_path);
  if (!policy) return tl::unexpected("Failed to parse policy file: " + policy.error().to_string());
  // An empty map lets the lookups below report each request as not found without a special case.
  if (!policy->dependencies) policy->dependencies.emplace();
  Dependencies::Map& entries = policy->dependencies->entries();

  if (local) {
    if (remove_local(entries, *local)) {
      result.removed.push_back({*local, true});
    } else {
      result.not_found.push_back("local:" + *local);
    }
  }
  for (const std::string& name : names) {
    const std::string key = name.substr(0, name.find('@'));
    if (entries.erase(key) > 0) {
      result.removed.push_back({key, false});
    } else {
      result.not_found.push_back(key);
    }
  }
  // An emptied map is dropped, so the saved policy has no dependencies value instead of an empty
  // one.
  if (entries.empty()) policy->dependencies.reset();

  if (!result.removed.empty()) {
    if (auto saved = save_policy(*policy, result.policy_path); !saved) {
      return tl::unexpected(saved.error());
    }
  }
  return result;
}

std::int32_t remove_dependencies(std::string_view path, const std::vector<std::string>& names,
                                 const std::optional<std::string>& local, const Console& console) {
  auto result = remove_dependencies_internal(path, names, local);
  if (!result) {
    *console.err << "Error: " << terminal_text(result.error(), LineBreaks::Keep) << "\n";
    return 1;
  }
  for (const RemovedDependency& removed : result->removed) {
    *console.out << (removed.is_local ? "Removed local dependency: " : "Removed ")
                 << terminal_text(removed.name) << "\n";
  }
  for (const std::string& key : result->not_found) {
    *console.err << "Warning: dependency '" << terminal_text(key) << "' not found in policy\n";
  }
  // One removal is enough for success, even when other requests were not found.
  if (result->removed.empty()) return 1;
  *console.out << "\nUpdated policy file: " << terminal_text(result->policy_path.string()) << "\n";
  return 0;
}

}  // namespace tarn::policy::commands
