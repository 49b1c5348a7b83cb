/*
 * Searches for one version per package so that the dependencies of the chosen versions are met,
 * learning new facts from conflicts. Solver::run alternates two steps: unit_propagation draws
 * forced conclusions from the incompatibilities, then choose_package and Provider::newest_in pick
 * a version to decide. On a conflict, conflict_resolution combines causes until it has a fact that
 * tells how far to backtrack, or one that rules out the root, which build_tree turns into the
 * explanation. Incompatibilities are only appended, while assignments are undone by backtracking.
 */
#include "resolver/pubgrub.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace tarn::policy::pubgrub {

// A second call for the same version replaces its dependencies. A version without dependencies
// still needs a call with an empty list, since newest_in finds only versions registered here.
void Provider::add_dependencies(const std::string& package, const PolicyVersion& version,
                                Dependencies dependencies) {
  packages_[package].insert_or_assign(version, std::move(dependencies));
}

std::optional<PolicyVersion> Provider::newest_in(const std::string& package,
                                                 const VersionRange& set) const {
  auto it = packages_.find(package);
  if (it == packages_.end()) return std::nullopt;
  // std::map keeps versions ascending, so walking backwards meets the newest first; with 1.0, 1.5
  // and 2.0 and a set below 2.0 the answer is 1.5.
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
    if (set.contains(v->first)) return v->first;
  }
  return std::nullopt;
}

std::size_t Provider::count_in(const std::string& package, const VersionRange& set) const {
  auto it = packages_.find(package);
  if (it == packages_.end()) return 0;
  std::size_t n = 0;
  for (const auto& [v, deps] : it->second) n += set.contains(v) ? 1 : 0;
  return n;
}

const Dependencies* Provider::dependencies(const std::string& package,
                                           const PolicyVersion& version) const {
  auto it = packages_.find(package);
  if (it == packages_.end()) return nullptr;
  auto v = it->second.find(version);
  return v == it->second.end() ? nullptr : &v->second;
}

namespace {

using PackageId = std::size_t;
using IncompatId = std::size_t;

// A statement about the versions of one package: "in set" (positive) or "not in set"
// (negative, which also holds when the package is not chosen at all). It is kept as the set of
// versions it allows, so that relations need no complement.
struct Term {
  bool positive = true;
  VersionRange allowed;

  static Term any() { return {false, VersionRange::full()}; }
  static Term exact(const PolicyVersion& v) { return {true, VersionRange::singleton(v)}; }
  static Term in(VersionRange set) { return {true, std::move(set)}; }
  static Term not_in(const VersionRange& set) { return {false, set.complement()}; }

  Term negate() const { return {!positive, allowed.complement()}; }
  bool contains(const PolicyVersion& v) const { return allowed.contains(v); }
  bool is_empty() const { return allowed.is_empty(); }
  bool is_any() const { return !positive && allowed == VersionRange::full(); }

  // Both statements hold at once, so one positive side is enough to require the package: "not 1.0"
  // with "in 1.0 or 1.1" gives a positive 1.1.
  Term intersection(const Term& other) const {
    return {positive || other.positive, allowed.intersection(other.allowed)};
  }
  Term union_with(const Term& other) const {
    return {positive && other.positive, allowed.union_with(other.allowed)};
  }
  bool subset_of(const Term& other) const { return allowed.subset_of(other.allowed); }
};

enum class TermRelation : std::uint8_t { Satisfied, Contradicted, Inconclusive };

// How an incompatibility's term relates to what the partial solution says of its package.
TermRelation relation_with(const Term& incompat_term, const Term& assigned) {
  if (assigned.allowed.subset_of(incompat_term.allowed)) return TermRelation::Satisfied;
  if (assigned.allowed.is_disjoint(incompat_term.allowed)) return TermRelation::Contradicted;
  return TermRelation::Inconclusive;
}

// Terms that must not all hold together, at most one per package. If app 1.0 needs lib 2.0, the
// terms are "app in 1.0" and "lib not in 2.0". The solver reasons with the terms alone; the other
// fields feed build_tree.
struct Incompatibility {
  std::vector<std::pair<PackageId, Term>> terms;
  DerivationTree::Kind kind = DerivationTree::Kind::Derived;
  // External facts: the package and sets they are about.
  PackageId package = 0;
  VersionRange set;
  PackageId dependency = 0;
  VersionRange dependency_set;
  std::string reason;
  // Derived facts: their two causes.
  IncompatId cause1 = 0;
  IncompatId cause2 = 0;

  const Term* get(PackageId p) const {
    for (const auto& [q, t] : terms) {
      if (q == p) return &t;
    }
    return nullptr;
  }
};

// The derived term itself is not stored: it is the negation of the cause's term for this package.
// global_index orders it among the assignments of all packages, and decision_level tells backtrack
// whether to drop it.
struct DatedDerivation {
  std::size_t global_index = 0;
  int decision_level = 0;
  IncompatId cause = 0;
};

// What is currently assumed about one package. intersection sums up the derivations and, once
// decided, is the exact version; smallest_level belongs to the first derivation, so backtracking
// below it clears the whole record.
struct PackageAssignments {
  bool present = false;
  int smallest_level = 0;
  int highest_level = 0;
  std::vector<DatedDerivation> derivations;
  bool decided = false;
  std::size_t decision_index = 0;
  PolicyVersion decision;
  Term intersection = Term::any();
};

enum class Relation : std::uint8_t { Satisfied, Contradicted, AlmostSatisfied, Inconclusive };

class Solver {
 public:
  Solver(const Provider& provider, const std::string& root, const PolicyVersion& root_version)
      : provider_(provider), root_version_(root_version) {
    root_ = intern(root);
    Incompatibility not_root;
    // Forbids "the root is not at its version". The first propagation finds this lone term open
    // and derives its negation, which holds the root to root_version.
    not_root.terms.push_back({root_, Term::exact(root_version).negate()});
    not_root.kind = DerivationTree::Kind::NotRoot;
    not_root.package = root_;
    not_root.set = VersionRange::singleton(root_version);
    add_incompatibility(std::move(not_root));
  }

  tl::expected<std::map<std::string, PolicyVersion>, DerivationTree> run() {
    PackageId next = root_;
    for (;;) {
      if (auto conflict = unit_propagation(next)) return tl::unexpected(build_tree(*conflict));

      auto chosen = choose_package();
      if (!chosen) return solution();
      next = *chosen;
      const Term term = assignments_[next].intersection;
      const VersionRange& allowed = term.allowed;
      const std::optional<PolicyVersion> version = provider_.newest_in(names_[next], allowed);
      if (!version) {
        Incompatibility none;
        none.terms.push_back({next, term});
        none.kind = DerivationTree::Kind::NoVersions;
        none.package = next;
        none.set = allowed;
        add_incompatibility(std::move(none));
        continue;
      }

      // insert reports false when backtracking has led to a version tried before;
      // added_dependencies_ is kept through backtracking, just as the incompatibilities are.
      if (!added_dependencies_[next].insert(*version).second) {
        // Its dependency incompatibilities are known already and none is satisfied.
        add_decision(next, *version);
        continue;
      }
      const Dependencies* deps = provider_.dependencies(names_[next], *version);
      if (deps == nullptr) {
        add_unavailable(next, *version, "its dependencies could not be determined");
        continue;
      }
      std::vector<IncompatId> new_ids;
      bool unusable = false;
      for (const auto& [dep_name, dep_set] : *deps) {
        const PackageId dep = intern(dep_name);
        if (dep == next) {
          // A version that needs itself is fine; one that needs another version of itself
          // can never be chosen.
          if (!dep_set.contains(*version)) unusable = true;
          continue;
        }
        Incompatibility incompat;
        incompat.terms.push_back({next, Term::exact(*version)});
        incompat.terms.push_back({dep, Term::not_in(dep_set)});
        incompat.kind = DerivationTree::Kind::FromDependencyOf;
        incompat.package = next;
        incompat.set = VersionRange::singleton(*version);
        incompat.dependency = dep;
        incompat.dependency_set = dep_set;
        new_ids.push_back(add_incompatibility(std::move(incompat)));
      }
      if (unusable) {
        add_unavailable(next, *version, "it depends on another version of itself");
        continue;
      }
      // Decide the version only when none of its dependencies is refused already; otherwise
      // the next propagation derives what follows.
      const Term exact = Term::exact(*version);
      bool conflict = false;
      for (IncompatId id : new_ids) {
        // The check treats next as already at this version, since the decision is not recorded
        // yet. If app 1.0 needs lib 2.0 while lib is already held to 1.0, both terms hold, so app
        // 1.0 is not decided and the next propagation deals with it.
        if (relation(incompatibilities_[id], next, &exact) == Relation::Satisfied) {
          conflict = true;
          break;
        }
      }
      if (!conflict) add_decision(next, *version);
    }
  }

 private:
  // Ids are indexes into four parallel vectors, which must grow together. Growing can move their
  // elements, so no reference into assignments_ may be held across a call.
  PackageId intern(const std::string& name) {
    auto [it, inserted] = ids_.try_emplace(name, names_.size());
    if (inserted) {
      names_.push_back(name);
      assignments_.emplace_back();
      by_package_.emplace_back();
      added_dependencies_.emplace_back();
    }
    return it->second;
  }

  // contradicted_ must stay as long as incompatibilities_, and merge makes the fact visible to
  // unit_propagation, which looks only in by_package_.
  IncompatId add_incompatibility(Incompatibility incompat) {
    const IncompatId id = incompatibilities_.size();
    incompatibilities_.push_back(std::move(incompat));
    contradicted_.push_back(0);
    merge(id);
    return id;
  }
  void merge(IncompatId id) {
    for (const auto& [p, t] : incompatibilities_[id].terms) by_package_[p].push_back(id);
  }

  void add_unavailable(PackageId p, const PolicyVersion& v, std::string reason) {
    Incompatibility incompat;
    incompat.terms.push_back({p, Term::exact(v)});
    incompat.kind = DerivationTree::Kind::Unavailable;
    incompat.package = p;
    incompat.set = VersionRange::singleton(v);
    incompat.reason = std::move(reason);
    add_incompatibility(std::move(incompat));
  }

  // Nothing is left to undo in two cases: a fact without terms is violated whatever is chosen, and
  // a lone term that holds for the root at its version rules out the root itself.
  bool is_terminal(const Incompatibility& incompat) const {
    if (incompat.terms.empty()) return true;
    if (incompat.terms.size() > 1) return false;
    const auto& [p, t] = incompat.terms.front();
    return p == root_ && t.contains(root_version_);
  }

  // The relation of an incompatibility to the partial solution; `override` stands in for the
  // assignment of `override_package` when given.
  Relation relation(const Incompatibility& incompat, PackageId override_package = SIZE_MAX,
                    const Term* override = nullptr) const {
    // The result starts at Satisfied and is downgraded: the first open term makes it
    // AlmostSatisfied, a second Inconclusive. The scan goes on after that because a later
    // contradicted term still settles the answer.
    Relation result = Relation::Satisfied;
    for (const auto& [p, t] : incompat.terms) {
      const Term* assigned = nullptr;
      if (p == override_package) {
        assigned = override;
      } else if (assignments_[p].present) {
        assigned = &assignments_[p].intersection;
      }
      const TermRelation r =
          assigned != nullptr ? relation_with(t, *assigned) : TermRelation::Inconclusive;
      if (r == TermRelation::Contradicted) return Relation::Contradicted;
      if (r == TermRelation::Inconclusive) {
        if (result == Relation::Satisfied) {
          result = Relation::AlmostSatisfied;
          almost_ = p;
        } else {
          result = Relation::Inconclusive;
        }
      }
    }
    return result;
  }

  // Runs unit propagation from `package`; the terminal incompatibility when there is no
  // solution.
  std::optional<IncompatId> unit_propagation(PackageId package) {
    std::vector<PackageId> buffer{package};
    while (!buffer.empty()) {
      const PackageId current = buffer.back();
      buffer.pop_back();
      std::optional<IncompatId> conflict_id;
      const auto& ids = by_package_[current];
      for (std::size_t i = ids.size(); i-- > 0;) {
        const IncompatId id = ids[i];
        if (contradicted_[id]) continue;
        switch (relation(incompatibilities_[id])) {
          case Relation::Satisfied:
            conflict_id = id;
            break;
          case Relation::AlmostSatisfied: {
            const PackageId almost = almost_;
            buffer.push_back(almost);
            add_derivation(almost, id);
            // With the negated term derived, this incompatibility can't be violated until
            // something is undone, so the flag saves testing it again.
            contradicted_[id] = 1;
            break;
          }
          case Relation::Contradicted:
            contradicted_[id] = 1;
            break;
          case Relation::Inconclusive:
            break;
        }
        if (conflict_id) break;
      }
      if (conflict_id) {
        auto resolved = conflict_resolution(*conflict_id);
        if (!resolved) return resolved.error();
        const auto [almost, root_cause] = *resolved;
        // Queued packages may have lost the assignments that put them here; propagation restarts
        // from the package that gets the new derivation.
        buffer.clear();
        buffer.push_back(almost);
        add_derivation(almost, root_cause);
        contradicted_[root_cause] = 1;
      }
    }
    return std::nullopt;
  }

  // Returns the package to constrain and the incompatibility that forces it, or the terminal one
  // as the error. Each round asks which assignment completed the conflict; if the rest already
  // held at an earlier level, going back to that level leaves one term open, which the caller then
  // negates.
  tl::expected<std::pair<PackageId, IncompatId>, IncompatId> conflict_resolution(IncompatId id) {
    IncompatId current = id;
    bool changed = false;
    for (;;) {
      if (is_terminal(incompatibilities_[current])) return tl::unexpected(current);
      const Satisfier s = satisfier_search(incompatibilities_[current]);
      if (s.previous_level < s.satisfier_level) {
        backtrack(s.previous_level);
        // A learned fact must be registered for propagation; the one passed in is in by_package_
        // already and would be listed twice.
        if (changed) merge(current);
        return std::pair{s.package, current};
      }
      // The satisfier is a derivation at the same level: replace it by its cause.
      const IncompatId cause = assignments_[s.package].derivations[s.satisfier_position].cause;
      current = add_prior_cause(current, cause, s.package);
      changed = true;
    }
  }

  // Resolves two facts on package: if neither may hold in full, their remaining terms may not all
  // hold together either. The result is not merged here, because only the last fact of the chain
  // is used for propagation; the ones before it stay as causes for build_tree.
  IncompatId add_prior_cause(IncompatId incompat_id, IncompatId cause_id, PackageId package) {
    const Incompatibility& a = incompatibilities_[incompat_id];
    const Incompatibility& b = incompatibilities_[cause_id];
    Incompatibility derived;
    derived.kind = DerivationTree::Kind::Derived;
    derived.cause1 = incompat_id;
    derived.cause2 = cause_id;
    for (const auto& [p, t] : a.terms) {
      if (p != package) derived.terms.push_back({p, t});
    }
    for (const auto& [p, t] : b.terms) {
      if (p == package) continue;
      auto existing = std::find_if(derived.terms.begin(), derived.terms.end(),
                                   [&name = p](const auto& e) { return e.first == name; });
      if (existing == derived.terms.end()) {
        derived.terms.push_back({p, t});
      } else {
        existing->second = existing->second.intersection(t);
      }
    }
    // Take "app 1, lib 2" and its cause "net 1, lib not 2": the union for lib admits anything and
    // is dropped, leaving "app 1, net 1". A union that still excludes something stays as a term.
    // Both facts name package, since it satisfied a term of the first and was derived from the
    // second.
    const Term joined = a.get(package)->union_with(*b.get(package));
    if (!joined.is_any()) derived.terms.push_back({package, joined});
    const IncompatId id = incompatibilities_.size();
    // This can move the stored incompatibilities, so a and b must not be used from here on.
    incompatibilities_.push_back(std::move(derived));
    contradicted_.push_back(0);
    return id;
  }

  struct Satisfier {
    PackageId package = 0;
    std::size_t satisfier_position = 0;  // index into derivations; its size for the decision
    int satisfier_level = 0;
    int previous_level = 0;
  };

  struct Found {
    std::size_t position = 0;
    std::size_t global_index = 0;
    int level = 0;
  };

  // The earliest assignment of `package` that, intersected with `start` and the ones before
  // it, satisfies `term`.
  Found find_satisfier(PackageId package, const Term& term, Term start) const {
    const PackageAssignments& pa = assignments_[package];
    for (std::size_t i = 0; i < pa.derivations.size(); ++i) {
      const DatedDerivation& d = pa.derivations[i];
      // Replays what was known, step by step. With derivations "below 3.0" then "from 1.0" and a
      // term "1.0 up to 3.0", index 0 is still too wide and index 1 is returned.
      start = start.intersection(incompatibilities_[d.cause].get(package)->negate());
      if (start.subset_of(term)) return {i, d.global_index, d.decision_level};
    }
    assert(pa.decided);
    return {pa.derivations.size(), pa.decision_index, pa.highest_level};
  }

  Satisfier satisfier_search(const Incompatibility& incompat) const {
    std::vector<std::pair<PackageId, Found>> found;
    for (const auto& [p, t] : incompat.terms)
      found.push_back({p, find_satisfier(p, t, Term::any())});
    auto latest = std::max_element(found.begin(), found.end(), [](const auto& x, const auto& y) {
      return x.second.global_index < y.second.global_index;
    });
    Satisfier s;
    s.package = latest->first;
    s.satisfier_position = latest->second.position;
    s.satisfier_level = latest->second.level;

    // The previous satisfier: the satisfier's own assignment taken as given, when would the
    // incompatibility have been satisfied?
    const PackageAssignments& pa = assignments_[s.package];
    const Term start = s.satisfier_position == pa.derivations.size()
                           ? Term::exact(pa.decision)
                           : incompatibilities_[pa.derivations[s.satisfier_position].cause]
                                 .get(s.package)
                                 ->negate();
    // Searching again from the satisfier's own term shows how early the rest was enough; the
    // replaced entry then competes with those of the other packages for the latest.
    latest->second = find_satisfier(s.package, *incompat.get(s.package), start);
    auto previous = std::max_element(found.begin(), found.end(), [](const auto& x, const auto& y) {
      return x.second.global_index < y.second.global_index;
    });
    // Level 1 holds the root's decision, which is not to be undone, hence the floor. A satisfier
    // at level 1 or below is therefore resolved further instead of backtracked over.
    s.previous_level = std::max(previous->second.level, 1);
    return s;
  }

  // Needs a present, undecided package, as choose_package returns. The derivations are left alone,
  // so that backtrack can restore the wider intersection.
  void add_decision(PackageId p, const PolicyVersion& v) {
    ++level_;
    PackageAssignments& pa = assignments_[p];
    pa.highest_level = level_;
    pa.decided = true;
    pa.decision = v;
    pa.decision_index = next_global_index_++;
    pa.intersection = Term::exact(v);
  }

  void add_derivation(PackageId p, IncompatId cause) {
    const Term term = incompatibilities_[cause].get(p)->negate();
    PackageAssignments& pa = assignments_[p];
    const DatedDerivation dated{next_global_index_++, level_, cause};
    if (pa.present) {
      assert(!pa.decided);
      pa.highest_level = level_;
      pa.intersection = pa.intersection.intersection(term);
      pa.derivations.push_back(dated);
    } else {
      pa = PackageAssignments{};
      pa.present = true;
      pa.smallest_level = level_;
      pa.highest_level = level_;
      pa.derivations.push_back(dated);
      pa.intersection = term;
    }
  }

  void backtrack(int level) {
    level_ = level;
    for (PackageId p = 0; p < assignments_.size(); ++p) {
      PackageAssignments& pa = assignments_[p];
      if (!pa.present) continue;
      // First assigned above the level, so nothing of it survives. In the other branch the first
      // derivation stays, which is why back() has an element to read.
      if (pa.smallest_level > level) {
        pa = PackageAssignments{};
      } else if (pa.highest_level > level) {
        while (!pa.derivations.empty() && pa.derivations.back().decision_level > level) {
          pa.derivations.pop_back();
        }
        pa.decided = false;
        pa.highest_level = pa.derivations.back().decision_level;
        // A narrowed intersection can't be widened again, so it is computed anew from the
        // derivations that are left.
        Term t = Term::any();
        for (const DatedDerivation& d : pa.derivations) {
          t = t.intersection(incompatibilities_[d.cause].get(p)->negate());
        }
        pa.intersection = std::move(t);
      }
    }
    // The flags carry no level, so all are dropped; clearing one that still holds only costs
    // another relation test.
    std::fill(contradicted_.begin(), contradicted_.end(), 0);
  }

  // The undecided package with a positive term and the fewest versions left to try.
  std::optional<PackageId> choose_package() const {
    std::optional<PackageId> best;
    std::size_t best_count = 0;
    for (PackageId p = 0; p < assignments_.size(); ++p) {
      const PackageAssignments& pa = assignments_[p];
      if (!pa.present || pa.decided || !pa.intersection.positive) continue;
      const std::size_t count = provider_.count_in(names_[p], pa.intersection.allowed);
      // Taking the fewest versions first brings failures out early, a count of 0 soonest. Ties go
      // to the smaller name, so the pick does not depend on the order of interning.
      if (!best || count < best_count || (count == best_count && names_[p] < names_[*best])) {
        best = p;
        best_count = count;
      }
    }
    return best;
  }

  // Runs once nothing is left to choose; packages still undecided then carry only negative terms
  // and are left out.
  std::map<std::string, PolicyVersion> solution() const {
    std::map<std::string, PolicyVersion> out;
    for (PackageId p = 0; p < assignments_.size(); ++p) {
      if (assignments_[p].present && assignments_[p].decided) {
        out.emplace(names_[p], assignments_[p].decision);
      }
    }
    return out;
  }

  DerivationTree build_tree(IncompatId id) const {
    const Incompatibility& incompat = incompatibilities_[id];
    DerivationTree tree;
    tree.kind = incompat.kind;
    if (incompat.kind == DerivationTree::Kind::Derived) {
      tree.cause1 = std::make_shared<const DerivationTree>(build_tree(incompat.cause1));
      tree.cause2 = std::make_shared<const DerivationTree>(build_tree(incompat.cause2));
      return tree;
    }
    tree.package = names_[incompat.package];
    tree.set = incompat.set;
    if (incompat.kind == DerivationTree::Kind::FromDependencyOf) {
      tree.dependency = names_[incompat.dependency];
      tree.dependency_set = incompat.dependency_set;
    }
    tree.reason = incompat.reason;
    return tree;
  }

  const Provider& provider_;
  PolicyVersion root_version_;
  PackageId root_ = 0;
  std::unordered_map<std::string, PackageId> ids_;
  std::vector<std::string> names_;
  std::vector<Incompatibility> incompatibilities_;
  std::vector<std::vector<IncompatId>> by_package_;
  std::vector<std::uint8_t> contradicted_;  // by incompatibility id
  std::vector<PackageAssignments> assignments_;
  std::vector<std::unordered_set<PolicyVersion>> added_dependencies_;
  // Not reset by backtrack, so new assignments keep higher numbers than the surviving ones.
  std::size_t next_global_index_ = 0;
  int level_ = 0;
  mutable PackageId almost_ = 0;  // the package left open by the last AlmostSatisfied relation
};

}  // namespace

// The provider must know the root at root_version too; without it the answer is a tree of kind
// NoVersions.
tl::expected<std::map<std::string, PolicyVersion>, DerivationTree> solve(
    const Provider& provider, const std::string& root, const PolicyVersion& root_version) {
  return Solver(provider, root, root_version).run();
}

}  // namespace tarn::policy::pubgrub
