/*
 * Walks a policy file and its local dependencies depth first and returns them as a flat list.
 * collect_local_policies makes the root path canonical and starts the walk;
 * collect_local_recursive reads, counts and parses one file, calls itself for each dependency and
 * then appends the file itself. The visiting set holds only the current chain, not every file
 * seen, so a cycle is an error while a shared dependency is read and counted again.
 */
#include "loader/local_walk.h"

#include <system_error>

#include <fmt/format.h>

#include "file_read/regular_file.h"
#include "logging/logging.h"
#include "parser/parser.h"
#include "serialization/utf8.h"
#include "validation/validation.h"

namespace tarn::policy {
namespace {

// Takes a path off the visiting chain when its step ends, however it ends.
class VisitGuard {
 public:
  // Both references must outlive the guard; the path is kept by reference, not copied.
  VisitGuard(std::set<std::filesystem::path>& visiting, const std::filesystem::path& path)
      : visiting_(visiting), path_(path) {}
  ~VisitGuard() { visiting_.erase(path_); }
  VisitGuard(const VisitGuard&) = delete;
  VisitGuard& operator=(const VisitGuard&) = delete;

 private:
  std::set<std::filesystem::path>& visiting_;
  const std::filesystem::path& path_;
};

// The label falls back to "unknown" when the name is empty or not valid UTF-8.
std::string file_name_label(const std::filesystem::path& canonical) {
  const std::string name = canonical.filename().native();
  if (name.empty() || !serialization::is_valid_utf8(name)) return "unknown";
  return name;
}

// Only a path that names nothing is "not found"; a denied search names its cause.
LoadError missing_or_unreadable(const std::filesystem::path& path, const std::error_code& ec) {
  // A missing file and a path that runs through a non-directory both count as not found; a refused
  // permission, for example, becomes Unreadable with the system's message.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return LoadError{LoadError::FileNotFound{path}};
  }
  return LoadError{LoadError::Unreadable{path, ec.message()}};
}

}  // namespace

tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_policies(
    const std::filesystem::path& path) {
  LoadCost cost;
  return collect_local_policies(path, cost);
}

tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_policies(
    const std::filesystem::path& path, LoadCost& cost) {
  std::error_code ec;
  // Resolves symbolic links and dots, so that two spellings of one file compare equal in the
  // visiting set.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    TARN_LOG(Error, "Policy file not found", {{"path", path.string()}});
    return tl::unexpected(missing_or_unreadable(path, ec));
  }
  if (logging::enabled(logging::Level::Info)) {
    TARN_LOG(Info, fmt::format("Collecting policies from {}", canonical.string()),
             {{"canonical", canonical.string()}});
  }
  std::set<std::filesystem::path> visiting;
  return collect_local_recursive(canonical, visiting, true, cost);
}

tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_recursive(
    const std::filesystem::path& canonical, std::set<std::filesystem::path>& visiting, bool is_root,
    LoadCost& cost) {
  // insert() reports false when the file is already on the chain: with A needing B and B needing
  // A, the second visit to A stops here.
  if (!visiting.insert(canonical).second) {
    return tl::unexpected(LoadError{LoadError::CircularDependency{canonical}});
  }
  // Created only after a successful insert. Before the check, the guard of a refused visit would
  // take away the entry that belongs to the outer step.
  const VisitGuard guard(visiting, canonical);

  auto text = read_regular_file(canonical);
  if (!text) {
    return tl::unexpected(
        LoadError{LoadError::Parse{canonical, ParseError::from_io(std::move(text.error()))}});
  }
  // The size is counted before parsing, so no parsing time goes into a file that passes the limit.
  if (auto over = cost.add_source(canonical.string(), text->size())) {
    return tl::unexpected(LoadError{LoadError::TooCostly{std::move(*over)}});
  }
  auto policy = parse_policy(*text);
  if (!policy) {
    return tl::unexpected(LoadError{LoadError::Parse{canonical, std::move(policy.error())}});
  }
  // The rules are counted before the dependencies are followed, which ends an oversized load
  // early.
  if (auto over = cost.add_rules(canonical.string(), *policy)) {
    return tl::unexpected(LoadError{LoadError::TooCostly{std::move(*over)}});
  }

  std::vector<PolicyWithSource> list;
  if (policy->dependencies) {
    std::filesystem::path base = canonical.parent_path();
    if (base.empty()) base = "/";
    for (const auto& [name, relative] : policy->dependencies->local_deps()) {
      // A dependency is looked up from the directory of the file that names it, not from the
      // working directory; an absolute path replaces the base.
      const std::filesystem::path joined = base / relative;
      std::error_code ec;
      const std::filesystem::path dependency = std::filesystem::canonical(joined, ec);
      if (ec) {
        TARN_LOG(Error, "Local dependency not found",
                 {{"dep_path", joined.string()}, {"parent", canonical.string()}});
        // Reports the joined path, because canonical() gave no usable path when it failed.
        return tl::unexpected(missing_or_unreadable(joined, ec));
      }
      if (logging::enabled(logging::Level::Debug)) {
        TARN_LOG(Debug, "Collecting local dependency",
                 {{"dep_canonical", dependency.string()}, {"parent", canonical.string()}});
      }
      // The nested list already ends with the dependency itself, after its own dependencies, so
      // appending it in order keeps each file behind what it needs.
      auto nested = collect_local_recursive(dependency, visiting, false, cost);
      if (!nested) return tl::unexpected(std::move(nested.error()));
      for (PolicyWithSource& p : *nested) list.push_back(std::move(p));
    }
  }

  // The root skips the constraints below, which apply to dependencies only.
  if (is_root) {
    list.push_back(PolicyWithSource::root(std::move(*policy)));
    list.back().file = canonical;
    return list;
  }
  // Runs after the nested walk, so a failure deeper in the tree is reported before one in this
  // file.
  if (auto valid = validate_dependency_policy(*policy); !valid) {
    TARN_LOG(Error, "Dependency policy violates constraints",
             {{"canonical_path", canonical.string()}, {"errors", join_errors(valid.error())}});
    return tl::unexpected(
        LoadError{LoadError::InvalidDependency{canonical.string(), std::move(valid.error())}});
  }
  list.push_back(PolicyWithSource::labeled(std::move(*policy), file_name_label(canonical)));
  list.back().file = canonical;
  return list;
}

}  // namespace tarn::policy
