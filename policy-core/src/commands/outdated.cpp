/*
 * Compares three versions of each registry dependency: the one installed in the store, the newest
 * its requirement allows, and the newest the registry lists. check_outdated_internal gathers them
 * and sorts the dependencies into two lists; check_outdated_with_config turns that result into
 * text and an exit code.
 */
#include "commands/outdated.h"

#include <fmt/format.h>

#include "commands/dependency_versions.h"
#include "commands/update.h"
#include "registry_client/bundle.h"
#include "registry_client/http_registry.h"
#include "text/terminal_text.h"

namespace tarn::policy::commands {
namespace {

using unicode::LineBreaks;
using unicode::terminal_text;

void print_report(std::ostream& out, const OutdatedResult& result) {
  out << "Outdated dependencies:\n\n";
  for (const OutdatedDependency& dep : result.outdated) {
    const std::string name = terminal_text(dep.name);
    if (dep.needs_update) {
      // With 1.3.0 installed, 1.4.2 compatible and 2.0.0 latest, the row reads "1.3.0 → 1.4.2
      // (compatible), 2.0.0 (latest)".
      const std::string installed = dep.installed.value_or("(not cached)");
      if (dep.has_newer) {
        out << fmt::format("  {} {} → {} (compatible), {} (latest)\n", name, installed,
                           dep.compatible, dep.latest);
      } else {
        out << fmt::format("  {} {} → {}\n", name, installed, dep.compatible);
      }
    } else {
      // Here has_newer must be set, since a dependency with neither flag is not in this list. The
      // compatible version is already installed, so only a changed requirement leads further.
      out << fmt::format("  {} {} (latest compatible: {})\n", name, dep.latest, dep.compatible);
      out << fmt::format("    └─ Update version requirement to get {}\n", dep.latest);
    }
  }
  if (!result.up_to_date.empty()) {
    out << "\nUp to date:\n";
    for (const std::string& name : result.up_to_date) out << "  ✓ " << terminal_text(name) << "\n";
  }
  out << "\nRun 'tarn update' to update compatible dependencies\n";
}

}  // namespace

tl::expected<OutdatedResult, std::string> check_outdated_internal(
    std::string_view path, std::string_view registry,
    const std::optional<std::filesystem::path>& src_dir) {
  auto policy = read_dependency_policy(path);
  if (!policy) return tl::unexpected(policy.error());
  const std::map<std::string, std::string> deps = registry_dependencies(*policy);
  OutdatedResult result;
  // Returns before the store is located or a registry client is made. Both lists stay empty, which
  // the caller reports as no registry dependencies.
  if (deps.empty()) return result;

  std::filesystem::path src;
  if (src_dir) {
    src = *src_dir;
  } else if (auto dir = get_src_dir()) {
    src = std::move(*dir);
  } else {
    return tl::unexpected(dir.error());
  }
  HttpRegistry http(registry);

  // Goes in name order, as the map is sorted. The first failure ends the whole check, and results
  // gathered so far are dropped.
  for (const auto& [name, requirement] : deps) {
    auto versions = registry_versions(http, name);
    if (!versions) return tl::unexpected(versions.error());
    if (versions->empty()) return tl::unexpected(fmt::format("No versions found for '{}'", name));
    auto compatible = compatible_version(*versions, name, requirement);
    if (!compatible) return tl::unexpected(compatible.error());
    // Taking the front as the latest relies on the list being newest first; the check above
    // ensures there is a front.
    OutdatedDependency dep{name, requirement, compatible->to_string(),
                           versions->front().to_string(), std::nullopt};
    if (auto installed = installed_version(src, name)) dep.installed = installed->to_string();
    // An empty optional is unequal to any string, so a dependency that is not installed needs an
    // update too. An installed version newer than the compatible one also counts.
    dep.needs_update = dep.installed != dep.compatible;
    dep.has_newer = dep.latest != dep.compatible;
    if (dep.needs_update || dep.has_newer) {
      result.outdated.push_back(std::move(dep));
    } else {
      result.up_to_date.push_back(name);
    }
  }
  return result;
}

std::int32_t check_outdated_with_config(std::string_view path, std::string_view registry,
                                        const std::optional<std::filesystem::path>& src_dir,
                                        const Console& console) {
  auto result = check_outdated_internal(path, registry, src_dir);
  if (!result) {
    *console.err << "Error: " << terminal_text(result.error(), LineBreaks::Keep) << "\n";
    return 1;
  }
  std::ostream& out = *console.out;
  if (result->outdated.empty()) {
    out << (result->up_to_date.empty() ? "No registry dependencies\n"
                                       : "All dependencies are up to date\n");
    return 0;
  }
  print_report(out, *result);
  // Finding outdated dependencies is not a failure; only a check that could not be completed
  // returns 1.
  return 0;
}

std::int32_t check_outdated(std::string_view path, std::string_view registry) {
  return check_outdated_with_config(path, registry, std::nullopt);
}

}  // namespace tarn::policy::commands
