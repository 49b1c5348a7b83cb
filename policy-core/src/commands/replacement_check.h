#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/segment.h"
#include "types/policy.h"

namespace tarn::policy::commands {

// Where a file or exec path is rooted once a session expands its variables: "/...", "~" and
// "$HOME" forms, "." and "$CWD" forms, a relative path (matched anywhere inside a path), or a
// form whose expansion cannot be foreseen (any other "$NAME", "/.." or "/./" pieces).
enum class PathRoot { Absolute, Home, Cwd, Relative, Unknown };

struct PathForm {
  PathRoot root = PathRoot::Relative;
  std::string_view rest;  // the path after its root marker ("~", "$HOME", ".", "$CWD")
};

PathForm classify_path(std::string_view path);

// Whether some path can match both segment patterns (each anchored at both ends; a `GlobStar`
// stands for any run of segments). Errs towards yes: two wildcard segments always may.
bool patterns_may_intersect(std::span<const Segment> a, std::span<const Segment> b);

// Answers whether replacing a rule by a broader rule of the same action (one that matches every
// question the removed rule matches) can change a decision of the policy. Only a rule of the
// other action can then win where the removed rule used to: one that could match a question of
// the removed rule, beats the replacement, and does not beat the removed rule. Priorities are
// compared only where variable expansion shifts all three alike; otherwise any such rule that
// could match counts. `has_dependencies`: the policy's dependencies may add allow rules the file
// does not show, so a deny rule is never replaced by one of lower priority.
template <typename Rule>
class ReplacementCheck {
 public:
  ReplacementCheck(std::span<const Rule> rules, bool has_dependencies);

  bool keeps_decisions(const Rule& removed, const Rule& replacement) const;

 private:
  struct Shape {
    PathRoot root = PathRoot::Relative;
    std::vector<Segment> tokens;  // lower-cased
  };
  static Shape shape_of(const Rule& rule);
  bool could_match(std::size_t other, const Rule& removed, const Shape& removed_shape) const;

  std::span<const Rule> rules_;
  bool has_dependencies_;
  std::vector<Shape> shapes_;
  // Per action: rules by the literal text of their last segment, and the rules whose last
  // segment is no literal, which could match whatever a path ends with.
  struct Index {
    std::unordered_map<std::string, std::vector<std::size_t>> by_last_literal;
    std::vector<std::size_t> always;
  };
  Index index_[2];
};

extern template class ReplacementCheck<FilesystemRule>;
extern template class ReplacementCheck<NetworkRule>;
extern template class ReplacementCheck<ExecRule>;

}  // namespace tarn::policy::commands
