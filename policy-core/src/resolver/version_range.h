#pragma once

#include <optional>
#include <string>
#include <vector>

#include "version/policy_version.h"

namespace tarn::policy {

// A set of policy versions: ordered, disjoint, non-empty segments. Membership is decided by
// version order alone, so a pre-release between the bounds is a member.
class VersionRange {
 public:
  struct Bound {
    enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
    Kind kind = Kind::Unbounded;
    PolicyVersion version;

    static Bound unbounded() { return {}; }
    static Bound included(PolicyVersion v) { return {Kind::Included, std::move(v)}; }
    static Bound excluded(PolicyVersion v) { return {Kind::Excluded, std::move(v)}; }
    bool operator==(const Bound&) const = default;
  };
  struct Segment {
    Bound lower;
    Bound upper;
    bool operator==(const Segment&) const = default;
  };

  VersionRange() = default;  // the empty set
  static VersionRange empty() { return {}; }
  static VersionRange full();
  static VersionRange singleton(PolicyVersion v);
  // [lower, upper) with either side possibly unbounded; empty when the bounds cross.
  static VersionRange between(Bound lower, Bound upper);

  bool is_empty() const noexcept { return segments_.empty(); }
  const std::vector<Segment>& segments() const noexcept { return segments_; }
  bool contains(const PolicyVersion& v) const noexcept;

  VersionRange intersection(const VersionRange& other) const;
  // Whether every member is a member of `other`; whether no member is. Neither allocates.
  bool subset_of(const VersionRange& other) const noexcept;
  bool is_disjoint(const VersionRange& other) const noexcept;
  VersionRange complement() const;
  VersionRange union_with(const VersionRange& other) const;

  // "∅", "*", ">=1.2.0, <2.0.0", segments joined by " | ".
  std::string to_string() const;

  bool operator==(const VersionRange&) const = default;

 private:
  std::vector<Segment> segments_;
};

}  // namespace tarn::policy
