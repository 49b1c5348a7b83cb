/*
 * Resolves published dependencies in two phases: it first loads the reachable dependency graph
 * from the registry, then lets PubGrub choose versions from that closed data. Both public entry
 * points end in build_provider_from_map, which converts the root's requirements, walks the
 * registry with an explicit stack, fills a provider and hands it to run_resolution. Listings that
 * fail during the walk travel alongside the provider and matter only if solving fails. On failure,
 * collect_causes flattens the solver's derivation tree into causes, which run_resolution
 * deduplicates and extends. The root takes part as an ordinary package under a reserved name,
 * filtered out of results and reworded in messages.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "logging/logging.h"
#include "resolver/resolution.h"
#include "resolver/version_requirement.h"

namespace tarn::policy {
namespace {

// Package name under which the root enters the provider. The same name, with a default
// PolicyVersion, must be passed to the solver, and code that reads solver output compares against
// it to drop or reword the root.
constexpr std::string_view kRoot = "__root__";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string versions_text(const std::vector<PolicyVersion>& versions) {
  std::vector<std::string> texts;
  for (const auto& v : versions) texts.push_back(v.to_string());
  return join(texts, ", ");
}

// Keeps the reserved root name out of messages; other packages go by their own name.
std::string subject(const std::string& package) {
  return package == kRoot ? std::string("your policy") : package;
}

// Gives failures found before the solver runs the same ResolutionFailed shape as those it reports,
// so callers handle one kind of error for both.
ResolverError single_cause(ResolutionCause cause) {
  return ResolverError::resolution_failed({std::move(cause)});
}

// Leaves version and dependency empty, because the text of this kind uses just policy and range.
ResolutionCause no_matching_version(std::string policy, std::string range) {
  ResolutionCause c;
  c.kind = ResolutionCause::Kind::NoMatchingVersion;
  c.policy = std::move(policy);
  c.range = std::move(range);
  return c;
}

using Graph =
    std::map<std::string, std::map<PolicyVersion, std::unordered_map<std::string, std::string>>>;

// Recognises a pair of tree nodes that together say one thing: a depends on a package, and b says
// that package has no version in some set. If a is "app 1.0.0 needs lib =2.0.0" and b is "no
// versions of lib", the result is a single MissingDependency cause naming app, 1.0.0, lib and
// =2.0.0. The roles are fixed, so the caller tries both orders.
std::optional<ResolutionCause> try_missing_dep(const pubgrub::DerivationTree& a,
                                               const pubgrub::DerivationTree& b) {
  using Kind = pubgrub::DerivationTree::Kind;
  if (a.kind != Kind::FromDependencyOf || b.kind != Kind::NoVersions) return std::nullopt;
  if (b.package != a.dependency) return std::nullopt;
  ResolutionCause c;
  c.kind = ResolutionCause::Kind::MissingDependency;
  c.policy = subject(a.package);
  c.version = format_version(a.set);
  c.dependency = a.dependency;
  c.range = format_range(a.dependency_set);
  return c;
}

// Loads everything the solver may ask about before it starts. Errors in the root's requirements,
// in a root dependency's listing or in any dependency lookup end the resolution here; a failed
// listing of a transitive dependency is only recorded.
tl::expected<ResolutionResult, ResolverError> build_provider_from_map(
    const RequirementMap& requirements, PolicyRegistry& registry) {
  // 1. The root's ranges.
  std::map<std::string, VersionRange> root_ranges;
  // All texts for a name must hold at once, so their ranges are intersected, starting from the
  // full range, which changes nothing. ">=1.2.0" and "<2.0.0" give ">=1.2.0, <2.0.0".
  // Contradictory texts leave an empty range, which is no error yet: it shows up below as no
  // matching version. Since this loop runs first, an invalid text fails before the registry is
  // asked.
  for (const auto& [name, texts] : requirements) {
    VersionRange range = VersionRange::full();
    for (const std::string& text : texts) {
      auto converted = version_req_to_range(text);
      if (!converted) return tl::unexpected(std::move(converted.error()));
      range = range.intersection(*converted);
    }
    root_ranges.emplace(name, std::move(range));
  }

  // 2. The root's candidates.
  TARN_LOG(Debug, "Building dependency provider for root policy");
  std::vector<std::pair<std::string, PolicyVersion>> stack;
  for (const auto& [name, range] : root_ranges) {
    const auto& texts = requirements.at(name);
    TARN_LOG(Debug, "Fetching versions for root dependency",
             {{"name", name}, {"requirements", join(texts, ", ")}});
    auto versions = registry.get_versions(name);
    if (!versions) {
      TARN_LOG(Warn, "Failed to get versions for dependency",
               {{"name", name}, {"error", versions.error().to_string()}});
      return tl::unexpected(std::move(versions.error()));
    }
    // An empty listing is reported with range "*", which tells it apart from versions that exist
    // but do not match.
    if (versions->empty()) {
      TARN_LOG(Warn, "Policy has no published versions", {{"name", name}});
      return tl::unexpected(single_cause(no_matching_version(name, "*")));
    }
    TARN_LOG(Debug, "Available versions for dependency",
             {{"name", name}, {"versions", versions_text(*versions)}});
    bool any = false;
    for (const PolicyVersion& v : *versions) {
      // Seeds the walk with matching versions only, since the root's own range would rule out the
      // others anyway. Versions skipped here can still enter the graph if another policy depends
      // on the same name.
      if (!range.contains(v)) continue;
      TARN_LOG(Debug, "Version matches requirement, adding to query queue",
               {{"name", name}, {"version", v.to_string()}});
      stack.emplace_back(name, v);
      any = true;
    }
    if (!any) {
      TARN_LOG(Warn, "No version satisfies requirement",
               {{"name", name},
                {"requirement", join(texts, ", ")},
                {"available", versions_text(*versions)}});
      // Quotes the requirement texts as they were written instead of the computed range, which may
      // be empty and would then say nothing about the conflict.
      return tl::unexpected(single_cause(no_matching_version(name, join(texts, ", "))));
    }
  }

  // 3. Every listed version of every policy reached from there.
  TARN_LOG(Debug, "Starting dependency graph traversal", {{"stack", std::to_string(stack.size())}});
  Graph graph;
  std::vector<MissingDependency> missing;
  // Depth-first walk over name and version pairs. A pair is expanded once, so dependency cycles
  // end: with a 1.0.0 and b 1.0.0 needing each other, the second visit to a 1.0.0 is dropped.
  while (!stack.empty()) {
    // Moves the pair out before pop_back destroys the stack's element; the bindings then own their
    // values for the rest of the pass.
    auto [name, version] = std::move(stack.back());
    stack.pop_back();
    auto& versions_of = graph[name];
    // The same version can be queued by several dependents before its first expansion, so the
    // check when pushing is not enough and this one is needed.
    if (versions_of.contains(version)) continue;
    TARN_LOG(Debug, "Querying dependencies for policy version",
             {{"policy", name}, {"version", version.to_string()}});
    auto deps = registry.get_dependencies(name, version);
    if (!deps) {
      TARN_LOG(Warn, "Failed to get dependencies for policy version",
               {{"policy", name},
                {"version", version.to_string()},
                {"error", deps.error().to_string()}});
      // Without its dependency list a version cannot be described to the solver, so this failure
      // ends the whole resolution, even if the version would not have been chosen.
      return tl::unexpected(std::move(deps.error()));
    }
    TARN_LOG(Debug, "Got dependencies for policy version",
             {{"policy", name},
              {"version", version.to_string()},
              {"count", std::to_string(deps->size())}});
    // In name order, so that a resolution does not depend on hash order.
    std::map<std::string, std::string> ordered(deps->begin(), deps->end());
    for (const auto& [dep, requirement] : ordered) {
      TARN_LOG(Debug, "Fetching versions for transitive dependency",
               {{"dependency", dep}, {"policy", name}, {"version", version.to_string()}});
      auto dep_versions = registry.get_versions(dep);
      if (!dep_versions) {
        TARN_LOG(Warn, "Failed to get versions for transitive dependency",
                 {{"dependency", dep},
                  {"policy", name},
                  {"version", version.to_string()},
                  {"error", dep_versions.error().to_string()}});
        // Not fatal: the solver may settle on another version that does not need this dependency.
        // The record keeps who asked for it, so that a later failure can name it.
        missing.push_back({dep, name, version});
        continue;
      }
      TARN_LOG(Debug, "Found versions for transitive dependency",
               {{"dependency", dep}, {"versions", versions_text(*dep_versions)}});
      // The requirement is not applied to the listing: different dependents may state different
      // ranges, and the solver has to weigh them against each other. Versions already expanded are
      // left out to keep the stack small.
      const auto known = graph.find(dep);
      for (const PolicyVersion& v : *dep_versions) {
        if (known == graph.end() || !known->second.contains(v)) stack.emplace_back(dep, v);
      }
    }
    // Stored only after the loop has finished reading deps, since this moves it away. A version
    // without dependencies is stored too, which marks it as visited and makes it known to the
    // provider.
    graph[name].emplace(version, std::move(*deps));
  }

  // 4. The provider; every requirement must convert, even of versions never chosen.
  TARN_LOG(Debug, "Finished dependency graph traversal, building provider");
  pubgrub::Provider provider;
  for (const auto& [name, versions] : graph) {
    for (const auto& [version, deps] : versions) {
      // The stored map is unordered, so it is sorted again before the ranges go to the provider in
      // a stable order.
      std::map<std::string, std::string> ordered(deps.begin(), deps.end());
      pubgrub::Dependencies ranges;
      for (const auto& [dep, requirement] : ordered) {
        auto range = version_req_to_range(requirement);
        if (!range) return tl::unexpected(std::move(range.error()));
        ranges.emplace_back(dep, std::move(*range));
      }
      TARN_LOG(Debug, "Adding policy to dependency provider",
               {{"policy", name}, {"version", version.to_string()}});
      provider.add_dependencies(name, version, std::move(ranges));
    }
  }

  // 5. The root.
  TARN_LOG(Debug, "Adding root package to provider");
  pubgrub::Dependencies root_deps(root_ranges.begin(), root_ranges.end());
  // Name and version here must equal the arguments of the solve call in run_resolution, or the
  // solver would start from a package the provider does not hold.
  provider.add_dependencies(std::string(kRoot), PolicyVersion{}, std::move(root_deps));
  return run_resolution(missing, provider);
}

}  // namespace

// Appends to causes and may add the same cause more than once when the tree repeats a node;
// run_resolution removes the repeats. Derived nodes add no line of their own and only combine
// their two children.
void collect_causes(const pubgrub::DerivationTree& tree, std::vector<ResolutionCause>& causes) {
  using Kind = pubgrub::DerivationTree::Kind;
  switch (tree.kind) {
    case Kind::Derived: {
      // Merges the two children when they form a missing dependency, in either order. Returning
      // then matters: descending as well would add a "requires" or "no version" line for the same
      // fact.
      auto missing = try_missing_dep(*tree.cause1, *tree.cause2);
      if (!missing) missing = try_missing_dep(*tree.cause2, *tree.cause1);
      if (missing) {
        causes.push_back(std::move(*missing));
        return;
      }
      collect_causes(*tree.cause1, causes);
      collect_causes(*tree.cause2, causes);
      return;
    }
    case Kind::NotRoot:
      return;
    case Kind::NoVersions:
      causes.push_back(no_matching_version(tree.package, format_range(tree.set)));
      return;
    case Kind::FromDependencyOf: {
      // What the root itself requires is already known to the user, so it is not listed as a
      // cause. It still appears, as "your policy", when the dependency turns out to be missing.
      if (tree.package == kRoot) return;
      ResolutionCause c;
      c.kind = ResolutionCause::Kind::DependsOn;
      c.policy = tree.package;
      c.version = format_version(tree.set);
      c.dependency = tree.dependency;
      c.range = format_range(tree.dependency_set);
      causes.push_back(std::move(c));
      return;
    }
    case Kind::Unavailable: {
      ResolutionCause c;
      c.kind = ResolutionCause::Kind::Other;
      c.context = subject(tree.package) + " " + format_version(tree.set);
      c.message = tree.reason;
      causes.push_back(std::move(c));
      return;
    }
  }
}

// Success ignores the missing list, because the chosen versions did not need those dependencies.
// On failure the causes come out in a fixed order: missing listings first, then the tree's causes,
// then the overlap note.
tl::expected<ResolutionResult, ResolverError> run_resolution(
    const std::vector<MissingDependency>& missing, const pubgrub::Provider& provider) {
  TARN_LOG(Debug, "Dependency provider built successfully, running PubGrub solver",
           {{"missing", std::to_string(missing.size())}});
  auto solved = pubgrub::solve(provider, std::string(kRoot), PolicyVersion{});
  if (solved) {
    ResolutionResult result;
    std::vector<std::string> chosen;
    for (const auto& [name, version] : *solved) {  // a std::map: in byte order of the names
      if (name == kRoot) continue;
      result.resolved.push_back({name, version});
      chosen.push_back(name + "@" + version.to_string());
    }
    TARN_LOG(Debug, "Dependency resolution completed successfully",
             {{"resolved", join(chosen, ", ")}});
    return result;
  }

  TARN_LOG(Warn, "PubGrub resolution failed");
  std::vector<ResolutionCause> collected;
  collect_causes(solved.error(), collected);
  std::vector<ResolutionCause> causes;
  std::set<std::string> seen;
  for (ResolutionCause& c : collected) {
    // Two causes are the same if they read the same; the first one keeps its place. The text is
    // built before the move, so the cause is still intact when compared.
    if (seen.insert(c.to_string()).second) causes.push_back(std::move(c));
  }
  const bool has_missing = std::any_of(causes.begin(), causes.end(), [](const auto& c) {
    return c.kind == ResolutionCause::Kind::MissingDependency;
  });
  // The overlap note is left out when a missing dependency already explains the failure.
  if (!has_missing) {
    std::map<std::string, int> per_dependency;
    bool overlap = false;
    for (const auto& c : causes) {
      // Counts how many distinct "requires" lines name the same dependency. "a 1.0.0 requires c
      // =1.0.0" and "b 1.0.0 requires c =2.0.0" bring c to 2 and set the flag. Comparing with
      // exactly 2 is enough, as the flag is never reset.
      if (c.kind == ResolutionCause::Kind::DependsOn && ++per_dependency[c.dependency] == 2) {
        overlap = true;
      }
    }
    if (overlap) {
      ResolutionCause c;
      c.kind = ResolutionCause::Kind::NoOverlap;
      causes.push_back(std::move(c));
    }
  }
  if (!missing.empty()) {
    TARN_LOG(Warn, "Resolution failed due to missing dependencies");
    std::vector<std::string> records;
    for (const auto& m : missing) {
      records.push_back(fmt::format("'{}' (required by {}@{})", m.dependency, m.required_by,
                                    m.required_by_version.to_string()));
    }
    ResolutionCause c;
    c.kind = ResolutionCause::Kind::Other;
    c.message = "missing dependencies: " + join(records, ", ");
    // Put in front so that it becomes the first line under the error's heading.
    causes.insert(causes.begin(), std::move(c));
  }
  return tl::unexpected(ResolverError::resolution_failed(std::move(causes)));
}

// Having nothing to resolve is a success with an empty result, reached without touching the
// registry or the solver.
tl::expected<ResolutionResult, ResolverError> resolve_dependencies_from_map(
    const RequirementMap& requirements, PolicyRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& [name, texts] : requirements) names.push_back(name);
  TARN_LOG(Debug, "Starting dependency resolution from map", {{"names", join(names, ", ")}});
  if (requirements.empty()) {
    TARN_LOG(Debug, "No registry dependencies to resolve");
    return ResolutionResult{};
  }
  return build_provider_from_map(requirements, registry);
}

// An absent dependencies section and one without registry entries both give an empty result.
// Otherwise the entries are regrouped by name into the map form that the shared path expects.
tl::expected<ResolutionResult, ResolverError> resolve_dependencies(const Policy& policy,
                                                                   PolicyRegistry& registry) {
  if (!policy.dependencies) {
    TARN_LOG(Debug, "Policy has no dependencies section");
    return ResolutionResult{};
  }
  const auto deps = policy.dependencies->registry_deps();
  std::vector<std::string> names;
  for (const auto& [name, requirement] : deps) names.push_back(name);
  // Sorted just for a stable log line; the requirement map below orders itself by name.
  std::sort(names.begin(), names.end());
  TARN_LOG(Debug, "Starting dependency resolution", {{"names", join(names, ", ")}});
  if (deps.empty()) {
    TARN_LOG(Debug, "Policy has empty registry dependencies");
    return ResolutionResult{};
  }
  RequirementMap requirements;
  for (const auto& [name, requirement] : deps) requirements[name].push_back(requirement);
  return build_provider_from_map(requirements, registry);
}

}  // namespace tarn::policy
