/*
 * Checks that a policy file can be used: it must parse, and its dependencies must load. The file
 * is parsed for errors and validation warnings, then its path goes to the loader, with a registry
 * view chosen by the offline flag and by whether the file has registry dependencies. Yanked
 * versions are looked up only after a successful load, through a function the caller supplies.
 * Warnings are printed and counted but leave the exit code at 0, whereas a parse or load failure
 * gives 1.
 */
#include "commands/check.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/display_name.h"
#include "index/indexed_registry.h"
#include "loader/load_error.h"
#include "loader/local_walk.h"
#include "loader/registry_policies.h"
#include "parser/parser.h"
#include "registry_client/http_registry.h"
#include "text/terminal_text.h"
#include "validation/validation.h"

namespace tarn::policy::commands {
namespace {

// True also means that `dependencies` is engaged, which the yank report relies on when it
// dereferences it.
bool has_registry_dependencies(const Policy& policy) {
  return policy.dependencies && !policy.dependencies->registry_deps().empty();
}

// The number of dependencies a collection holds besides the root, or the loader's message.
tl::expected<std::size_t, std::string> collect_dependencies(const std::filesystem::path& resolved,
                                                            bool offline, bool registry_deps,
                                                            std::string_view registry) {
  if (offline && registry_deps) {
    // Registry dependencies from the user's store only: a policy that cannot load without the
    // network is not reported usable.
    auto local = collect_local_policies(resolved);
    // Only a failure matters here: an error among the local policies is reported before the store
    // is consulted.
    if (!local) return tl::unexpected(local.error().to_string());
    const auto home = home_dir();
    // Without a home directory there is no store to read, so the loader gets a registry over an
    // empty index.
    const auto store =
        home ? IndexedRegistry::local_store(*home) : IndexedRegistry::offline(PolicyIndex{});
    auto policies = collect_all_policies(resolved, store.get());
    if (!policies) return tl::unexpected(policies.error().to_string());
    // The collection includes the root, so four policies mean three dependencies. It must hold at
    // least the root, as the unsigned subtraction would wrap at zero.
    return policies->size() - 1;
  }

  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(resolved, ec);
  if (ec) return tl::unexpected(LoadError{LoadError::FileNotFound{resolved}}.to_string());
  auto reparsed = parse_policy_file(canonical);
  if (!reparsed) {
    return tl::unexpected(
        LoadError{LoadError::Parse{canonical, std::move(reparsed.error())}}.to_string());
  }

  std::optional<IndexedRegistry> view;
  // An offline check of a file without registry dependencies also comes this way; `view` then
  // stays empty and the loader gets a null registry.
  if (has_registry_dependencies(*reparsed)) {
    view.emplace(home_dir().value_or(std::filesystem::path()), registry);
  }
  auto policies = collect_all_policies(resolved, view ? &*view : nullptr);
  if (!policies) return tl::unexpected(policies.error().to_string());
  return policies->size() - 1;
}

// "^1.2.0" gives "1.2.0" and ">=1.0" gives "1.0": the version a requirement starts from.
std::string_view requirement_base_version(std::string_view requirement) {
  // Each operator is tried once, in this order, so the two-character ones must come first. ">=1.0"
  // loses ">=" at once; with ">" alone, "=1.0" would be left, because "=" has already had its turn
  // by then.
  for (std::string_view op : {">=", "<=", "^", "~", "=", ">", "<"}) {
    while (requirement.starts_with(op)) requirement.remove_prefix(op.size());
  }
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = requirement.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = requirement.find_last_not_of(kSpace);
  return requirement.substr(first, last - first + 1);
}

// Null stands for a dependency without a registry requirement, which the yank report skips.
// Otherwise the pointer leads into `dependency` and is valid no longer than that object.
const std::string* requirement_of(const Dependency& dependency) {
  if (const auto* v = std::get_if<VersionDep>(&dependency)) return &v->version;
  if (const auto* r = std::get_if<RegistryDep>(&dependency)) return &r->version;
  return nullptr;
}

// Warns about every registry dependency whose asked-for version is yanked; returns how many.
std::size_t report_yanked(const Dependencies& dependencies, std::string_view registry,
                          const VersionMetadataLookup& lookup, std::ostream& err) {
  std::size_t yanked = 0;
  for (const auto& [name, dependency] : dependencies.entries()) {
    const std::string* requirement = requirement_of(dependency);
    if (!requirement) continue;
    // "^1.2.0" asks about 1.2.0, the version written in the file, not about the one the loader
    // picked.
    auto latest = lookup(registry, name, requirement_base_version(*requirement));
    if (!latest || !latest->yanked) continue;  // the check does not depend on the registry
    // The version and the reason come from the registry: no escape sequence reaches the terminal.
    err << "⚠ WARNING: " << unicode::terminal_text(name) << "@"
        << unicode::terminal_text(latest->version) << " has been yanked\n";
    if (latest->yank_reason) {
      err << "  Reason: " << unicode::terminal_text(*latest->yank_reason) << "\n";
    }
    err << "  Consider upgrading to a newer version.\n";
    ++yanked;
  }
  return yanked;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Reduces the registry's answer to the three values the yank report needs; a failed fetch is
// passed on as its message. The lambda captures nothing, so it may outlive this call.
VersionMetadataLookup registry_version_lookup() {
  return [](std::string_view registry, std::string_view name,
            std::string_view version) -> tl::expected<VersionYankState, std::string> {
    auto metadata = fetch_version_metadata(registry, name, version);
    if (!metadata) return tl::unexpected(std::move(metadata.error()));
    return VersionYankState{std::move(metadata->latest.version), metadata->latest.yanked,
                            std::move(metadata->latest.yank_reason)};
  };
}

std::int32_t check_policy_with_config(std::string_view path, bool offline, bool verbose,
                                      std::string_view registry, std::ostream& out,
                                      std::ostream& err, const VersionMetadataLookup& lookup) {
  const std::filesystem::path resolved = resolve_path(path);
  const std::string name = display_name(path);

  auto policy = parse_policy_file(resolved);
  if (!policy) {
    err << "✗ " << name << " has errors:\n  - " << policy.error().to_string() << "\n";
    return 1;
  }

  std::vector<std::string> warnings;
  // Gathered now but printed after the yank notices, and printed even when the dependencies fail
  // to load.
  for (const ValidationWarning& warning : get_warnings(*policy)) {
    warnings.push_back(fmt::format("{}: {}", name, warning.to_string()));
  }

  const bool registry_deps = has_registry_dependencies(*policy);
  std::vector<std::string> errors;
  std::size_t dependencies_checked = 0;
  if (auto collected = collect_dependencies(resolved, offline, registry_deps, registry)) {
    dependencies_checked = *collected;
  } else {
    errors.push_back(std::move(collected.error()));
  }

  std::size_t yanked = 0;
  // A failed load or an offline run makes no lookups, and `registry_deps` ensures that
  // `dependencies` can be dereferenced.
  if (errors.empty() && !offline && registry_deps) {
    yanked = report_yanked(*policy->dependencies, registry, lookup, err);
  }

  for (const std::string& warning : warnings) err << "warning: " << warning << "\n";

  if (!errors.empty()) {
    err << "✗ " << name << " has errors:\n";
    for (const std::string& error : errors) err << "  - " << error << "\n";
    return 1;
  }

  const std::size_t warning_count = yanked + warnings.size();
  // A valid policy without warnings prints nothing unless `verbose` is set; the exit code alone
  // tells the result.
  if (verbose || warning_count > 0) {
    std::vector<std::string> details;
    // Three dependencies, one yanked version and one validation warning give "(3 dependencies
    // checked, 2 warnings)"; with no dependencies and no warnings, a verbose run prints the bare
    // "is valid".
    if (dependencies_checked > 0) {
      details.push_back(plural(dependencies_checked, "dependency", "dependencies") + " checked");
    }
    if (warning_count > 0) details.push_back(plural(warning_count, "warning", "warnings"));
    if (details.empty()) {
      out << "✓ " << name << " is valid\n";
    } else {
      out << "✓ " << name << " is valid (" << fmt::format("{}", fmt::join(details, ", ")) << ")\n";
    }
  }
  return 0;
}

std::int32_t check_policy_with_config(std::string_view path, bool offline, bool verbose,
                                      std::string_view registry) {
  return check_policy_with_config(path, offline, verbose, registry, std::cout, std::cerr,
                                  registry_version_lookup());
}

}  // namespace tarn::policy::commands
