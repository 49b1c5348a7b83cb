/*
 * Adds dependencies to a policy file: a local path is recorded as typed, while published names
 * become requirements that are resolved together with those already in the file and installed into
 * the store. The policy is loaded or created in memory, changed there and saved as the last step,
 * so a failure on the way returns one message and leaves the policy file as it was. New
 * requirements go into a working copy first and reach the real policy once they have resolved. The
 * result then feeds a report that lists the local addition first.
 */
#include "commands/add.h"

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/display_name.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "registry_client/http_registry.h"
#include "resolver/resolution.h"
#include "signing/file_bytes.h"
#include "text/terminal_text.h"
#include "text/unicode.h"

namespace tarn::policy::commands {
namespace {

using unicode::LineBreaks;
using unicode::terminal_text;

// "shared/base.yml" gives "base": the last component without its final extension; nothing when
// the path has no last component (as "..").
std::optional<std::string> file_stem(std::string_view typed) {
  auto last = last_component(typed);
  if (!last) return std::nullopt;
  const std::size_t dot = last->rfind('.');
  // A leading dot starts a name, not an extension: ".base" stays whole, while "base.tar.yml" is
  // cut at its last dot and gives "base.tar".
  if (dot == std::string::npos || dot == 0) return last;
  return last->substr(0, dot);
}

// Whether nothing is at `path` (as opposed to something that cannot be looked at).
bool missing(const std::filesystem::path& path) {
  std::error_code ec;
  // `exists` leaves no error for a path that is plainly not there, so an error means the look
  // itself failed, as in a directory without search permission. load_or_new then tries to parse
  // the file instead of starting an empty policy that a save would write there.
  return !std::filesystem::exists(path, ec) && !ec;
}

void write_yank_warning(std::ostream& err, std::string_view name, std::string_view version,
                        const std::optional<std::string>& reason) {
  err << "⚠ WARNING: " << terminal_text(name) << "@" << terminal_text(version)
      << " has been yanked\n";
  if (reason) err << "  Reason: " << terminal_text(*reason) << "\n";
  err << "  Consider upgrading to a newer version.\n";
}

// Asks before a yanked version is added on purpose: only "y" or "Y" goes on.
tl::expected<void, std::string> confirm_yanked(const Console& console, std::string_view name,
                                               std::string_view version,
                                               const std::optional<std::string>& reason) {
  std::ostream& err = *console.err;
  write_yank_warning(err, name, version, reason);
  err << "  Proceed anyway? [y/N] " << std::flush;
  std::string line;
  // Cleared so that an errno left by an earlier call is not reported as the cause; a stream that
  // goes bad without setting it is reported as EIO.
  errno = 0;
  // End of input is not a read error: the line stays empty, fails the test for "y" below and ends
  // in the abort message.
  if (!std::getline(*console.in, line) && console.in->bad()) {
    return tl::unexpected("Failed to read input: " + system_error_text(errno ? errno : EIO));
  }
  const std::string_view answer = unicode::trim_white_space(line);
  if (answer == "y" || answer == "Y") return {};
  return tl::unexpected(fmt::format("Aborted: {}@{} is yanked", name, version));
}

// The policy returned has `dependencies` engaged in either case; the code below dereferences it
// without a test.
tl::expected<Policy, std::string> load_or_new(const std::filesystem::path& resolved) {
  if (missing(resolved)) {
    Policy fresh;
    fresh.dependencies.emplace();
    return fresh;
  }
  auto policy = parse_policy_file(resolved);
  if (!policy) return tl::unexpected("Failed to parse policy: " + policy.error().to_string());
  if (!policy->dependencies) policy->dependencies.emplace();
  return std::move(*policy);
}

tl::expected<AddedPolicy, std::string> add_local(Policy& policy, const std::string& local) {
  std::error_code ec;
  // An error while looking counts as not existing. The path is resolved only for this test and is
  // stored as typed.
  if (!std::filesystem::exists(resolve_path(local), ec)) {
    return tl::unexpected("Local dependency path does not exist: " + local);
  }
  AddedPolicy added{local, "", false, true, false};
  if (policy.dependencies->has_local_path(local)) {
    added.existed = true;
    return added;
  }
  // "shared/base.yml" is stored under "base"; a path without a last component, such as "..",
  // serves as its own key.
  const std::string key = file_stem(local).value_or(local);
  policy.dependencies->entries().insert_or_assign(key, LocalDep{local});
  return added;
}

// The requirement that one name argument adds: the version as typed, or "^" and the latest.
tl::expected<std::string, std::string> requirement_for(const std::string& spec,
                                                       std::string_view registry,
                                                       const Console& console, std::string& name) {
  auto [parsed_name, version] = parse_policy_spec(spec);
  name = std::move(parsed_name);
  auto metadata = fetch_policy_metadata(registry, name);
  if (!metadata) return tl::unexpected(metadata.error());
  if (version) {
    // The version must equal a published one character for character: with "1.2.0" listed, "1.2"
    // is refused.
    bool listed = false;
    for (const std::string& v : metadata->versions) listed = listed || v == *version;
    if (!listed) {
      return tl::unexpected(fmt::format("Version '{}' not found for policy '{}'. Available: {}",
                                        *version, name, fmt::join(metadata->versions, ", ")));
    }
    // The first answer's `latest` may be another version, so the yank state of the typed one comes
    // from that version's own metadata.
    auto exact = fetch_version_metadata(registry, name, *version);
    if (!exact) return tl::unexpected(exact.error());
    if (exact->latest.yanked) {
      if (auto go_on = confirm_yanked(console, name, *version, exact->latest.yank_reason); !go_on) {
        return tl::unexpected(go_on.error());
      }
    }
    return *version;
  }
  // The user did not ask for this version by number, so a yank is reported and the add goes on
  // without a question.
  if (metadata->latest.yanked) {
    write_yank_warning(*console.err, name, metadata->latest.version, metadata->latest.yank_reason);
  }
  // A latest version of 1.4.2 gives "^1.4.2", whereas a typed version is returned above without an
  // operator.
  return "^" + metadata->latest.version;
}

}  // namespace

tl::expected<AddResult, std::string> add_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names,
    const std::optional<std::string>& local, std::string_view registry, const StoreConfig& config,
    const Console& console) {
  if (names.empty() && !local) {
    return tl::unexpected(
        std::string("No dependencies specified. Provide a policy name or use --local."));
  }
  AddResult result;
  result.policy_path = resolve_path(path);
  auto policy = load_or_new(result.policy_path);
  if (!policy) return tl::unexpected(policy.error());

  if (local) {
    auto added = add_local(*policy, *local);
    if (!added) return tl::unexpected(added.error());
    result.added.push_back(std::move(*added));
  }

  auto store = store_locations(config);
  if (!store) return tl::unexpected(store.error());

  if (!names.empty()) {
    // Copied after add_local, so the resolver sees the local entry too. The copy gathers all new
    // requirements before resolving, so that they are weighed against each other and against the
    // existing ones.
    Policy working = *policy;
    std::map<std::string, std::string> requested;
    for (const std::string& spec : names) {
      std::string name;
      auto requirement = requirement_for(spec, registry, console, name);
      if (!requirement) return tl::unexpected(requirement.error());
      working.dependencies->entries().insert_or_assign(name, VersionDep{*requirement});
      requested.insert_or_assign(name, std::move(*requirement));
    }

    HttpRegistry http(registry);
    auto resolution = resolve_dependencies(working, http);
    if (!resolution) {
      return tl::unexpected("Dependency resolution failed: " + resolution.error().to_string());
    }

    // Taken before the loop below writes to the policy; afterwards a newly requested name would be
    // found there and reported as an update.
    std::set<std::string> existing;
    for (auto& [name, requirement] : policy->dependencies->registry_deps()) existing.insert(name);

    PolicyIndex index = PolicyIndex::load(store->index_path);
    for (const ResolvedDependency& dependency : resolution->resolved) {
      const std::string version = dependency.version.to_string();
      if (auto installed =
              install_policy_version(*store, index, registry, dependency.name, version);
          !installed) {
        return tl::unexpected(installed.error());
      }
      const auto wanted = requested.find(dependency.name);
      // The file gets the requirement, such as "^1.4.2", while the report shows the version it
      // resolved to. A dependency not asked for in this call is installed without a new entry in
      // the file.
      if (wanted != requested.end()) {
        policy->dependencies->entries().insert_or_assign(dependency.name,
                                                         VersionDep{wanted->second});
      }
      result.added.push_back(AddedPolicy{dependency.name, version,
                                         existing.contains(dependency.name), false,
                                         wanted == requested.end()});
    }
    // Reached only when every install has succeeded, and ahead of the policy file, so an index
    // that cannot be saved leaves that file unchanged.
    if (auto saved = index.save(store->index_path); !saved) {
      return tl::unexpected("Failed to save policy index: " + saved.error());
    }
  }

  if (auto saved = save_policy(*policy, result.policy_path); !saved) {
    return tl::unexpected(saved.error());
  }
  return result;
}

std::int32_t add_dependencies_with_config(std::string_view path,
                                          const std::vector<std::string>& names,
                                          const std::optional<std::string>& local,
                                          std::string_view registry, const StoreConfig& config,
                                          const Console& console) {
  auto result = add_dependencies_internal(path, names, local, registry, config, console);
  if (!result) {
    *console.err << "Error: " << terminal_text(result.error(), LineBreaks::Keep) << "\n";
    return 1;
  }
  std::ostream& out = *console.out;
  for (const AddedPolicy& added : result->added) {
    // The order of these tests matters: a local entry has no version to print, and a transitive
    // one may have `existed` set as well.
    if (added.is_local) {
      out << (added.existed ? "Local dependency already present: " : "Added local dependency: ")
          << terminal_text(added.name) << "\n";
    } else if (added.is_transitive) {
      out << "  └─ " << terminal_text(added.name) << "@" << added.version << " (transitive)\n";
    } else if (added.existed) {
      out << "Updated " << terminal_text(added.name) << " to " << added.version << "\n";
    } else {
      out << "Added " << terminal_text(added.name) << "@" << added.version << "\n";
    }
  }
  out << "\nUpdated policy file: " << terminal_text(result->policy_path.string()) << "\n";
  return 0;
}

std::int32_t add_dependencies(std::string_view path, const std::vector<std::string>& names,
                              const std::optional<std::string>& local, std::string_view registry) {
  return add_dependencies_with_config(path, names, local, registry, StoreConfig{});
}

}  // namespace tarn::policy::commands
