#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/version_range.h"
#include "version/policy_version.h"

// A PubGrub version solver over named packages with policy versions: conflict-driven clause
// learning with unit propagation, after Natalie Weizenbaum's description of the algorithm.
namespace tarn::policy::pubgrub {

// A package's dependencies: dependency name to the set of versions it admits.
using Dependencies = std::vector<std::pair<std::string, VersionRange>>;

// Every package's versions with their dependencies, held in memory. The solver asks it for the
// newest version in a set, so newer versions are preferred.
class Provider {
 public:
  void add_dependencies(const std::string& package, const PolicyVersion& version,
                        Dependencies dependencies);

  std::optional<PolicyVersion> newest_in(const std::string& package, const VersionRange& set) const;
  std::size_t count_in(const std::string& package, const VersionRange& set) const;
  // Nothing when the version is unknown.
  const Dependencies* dependencies(const std::string& package, const PolicyVersion& version) const;

 private:
  std::unordered_map<std::string, std::map<PolicyVersion, Dependencies>> packages_;
};

// Why no solution exists: each leaf an external fact, each inner node a fact derived from two.
struct DerivationTree {
  enum class Kind : std::uint8_t {
    NotRoot,           // the root package must be chosen at its version
    NoVersions,        // no version of `package` lies in `set`
    FromDependencyOf,  // versions `set` of `package` depend on `dependency` in `dependency_set`
    Unavailable,       // versions `set` of `package` cannot be used, for `reason`
    Derived,
  };
  Kind kind = Kind::Derived;
  std::string package;
  VersionRange set;
  std::string dependency;
  VersionRange dependency_set;
  std::string reason;
  std::shared_ptr<const DerivationTree> cause1;
  std::shared_ptr<const DerivationTree> cause2;
};

// The chosen version of every package needed by the root at its version, the root included; or
// the tree that explains why there is none.
tl::expected<std::map<std::string, PolicyVersion>, DerivationTree> solve(
    const Provider& provider, const std::string& root, const PolicyVersion& root_version);

}  // namespace tarn::policy::pubgrub
