/*
 * Implements set algebra on versions, with a set held as a sorted list of disjoint intervals.
 * Three helpers carry it: max_lower and min_upper pick the tighter bound, and segment_non_empty
 * decides whether anything remains between two bounds. Intersection, subset and disjointness are
 * pairwise loops over them, while union is built from complement and intersection. Operations that
 * build ranges must keep segments ordered, apart and non-empty, because the others rely on it.
 */
#include "resolver/version_range.h"

namespace tarn::policy {
namespace {

using Bound = VersionRange::Bound;
using Kind = Bound::Kind;

// With equal versions only a doubly included segment holds something: [1.0.0, 1.0.0] is one
// version, [1.0.0, 1.0.0) is empty. For bounds in ascending order it does not ask whether a
// version really lies between them.
bool segment_non_empty(const Bound& lo, const Bound& hi) {
  if (lo.kind == Kind::Unbounded || hi.kind == Kind::Unbounded) return true;
  auto c = lo.version <=> hi.version;
  if (c < 0) return true;
  return c == 0 && lo.kind == Kind::Included && hi.kind == Kind::Included;
}

// The more restrictive of two lower bounds.
const Bound& max_lower(const Bound& a, const Bound& b) {
  if (a.kind == Kind::Unbounded) return b;
  if (b.kind == Kind::Unbounded) return a;
  auto c = a.version <=> b.version;
  if (c != 0) return c > 0 ? a : b;
  return a.kind == Kind::Excluded ? a : b;
}

// The more restrictive of two upper bounds.
const Bound& min_upper(const Bound& a, const Bound& b) {
  if (a.kind == Kind::Unbounded) return b;
  if (b.kind == Kind::Unbounded) return a;
  auto c = a.version <=> b.version;
  if (c != 0) return c < 0 ? a : b;
  return a.kind == Kind::Excluded ? a : b;
}

// Turns the edge of a segment into the edge of the gap beside it, so that the version belongs to
// exactly one of the two. The bound must not be Unbounded: it would come back as an included
// default version.
Bound flip(const Bound& b) {
  return b.kind == Kind::Included ? Bound::excluded(b.version) : Bound::included(b.version);
}

bool above_lower(const Bound& lo, const PolicyVersion& v) {
  switch (lo.kind) {
    case Kind::Unbounded:
      return true;
    case Kind::Included:
      return v >= lo.version;
    case Kind::Excluded:
      return v > lo.version;
  }
  return false;
}

bool below_upper(const Bound& hi, const PolicyVersion& v) {
  switch (hi.kind) {
    case Kind::Unbounded:
      return true;
    case Kind::Included:
      return v <= hi.version;
    case Kind::Excluded:
      return v < hi.version;
  }
  return false;
}

std::string segment_text(const VersionRange::Segment& s) {
  const Bound& lo = s.lower;
  const Bound& hi = s.upper;
  // Both texts are built up front; for an unbounded side this is the default version's text, which
  // the branches below do not use.
  std::string a = lo.version.to_string();
  std::string b = hi.version.to_string();
  switch (lo.kind) {
    case Kind::Unbounded:
      switch (hi.kind) {
        case Kind::Unbounded:
          return "*";
        case Kind::Included:
          return "<=" + b;
        case Kind::Excluded:
          return "<" + b;
      }
      break;
    case Kind::Included:
      switch (hi.kind) {
        case Kind::Unbounded:
          return ">=" + a;
        case Kind::Included:
          // A segment holding one version prints as that version alone, "1.2.0" instead of
          // ">=1.2.0, <=1.2.0".
          return lo.version == hi.version ? a : ">=" + a + ", <=" + b;
        case Kind::Excluded:
          return ">=" + a + ", <" + b;
      }
      break;
    case Kind::Excluded:
      switch (hi.kind) {
        case Kind::Unbounded:
          return ">" + a;
        case Kind::Included:
          return ">" + a + ", <=" + b;
        case Kind::Excluded:
          return ">" + a + ", <" + b;
      }
      break;
  }
  return {};
}

}  // namespace

VersionRange VersionRange::full() {
  VersionRange r;
  r.segments_.push_back({Bound::unbounded(), Bound::unbounded()});
  return r;
}

VersionRange VersionRange::singleton(PolicyVersion v) {
  VersionRange r;
  r.segments_.push_back({Bound::included(v), Bound::included(v)});
  return r;
}

VersionRange VersionRange::between(Bound lower, Bound upper) {
  VersionRange r;
  // Crossed bounds leave the list without segments, which is the empty set; storing them would
  // break the rule that segments are non-empty.
  if (segment_non_empty(lower, upper)) r.segments_.push_back({std::move(lower), std::move(upper)});
  return r;
}

bool VersionRange::contains(const PolicyVersion& v) const noexcept {
  for (const auto& s : segments_) {
    if (above_lower(s.lower, v) && below_upper(s.upper, v)) return true;
  }
  return false;
}

VersionRange VersionRange::intersection(const VersionRange& other) const {
  // Both lists are sorted and disjoint, so the pairwise pieces come out sorted.
  VersionRange r;
  for (const auto& a : segments_) {
    for (const auto& b : other.segments_) {
      const Bound& lo = max_lower(a.lower, b.lower);
      const Bound& hi = min_upper(a.upper, b.upper);
      if (segment_non_empty(lo, hi)) r.segments_.push_back({lo, hi});
    }
  }
  return r;
}

bool VersionRange::subset_of(const VersionRange& other) const noexcept {
  // The segments of a range never touch, so a segment inside the union of `other` lies inside
  // one of its segments.
  for (const auto& a : segments_) {
    bool inside = false;
    for (const auto& b : other.segments_) {
      // Segment a lies in b exactly when intersecting them leaves both of a's bounds unchanged. An
      // empty range skips the loop and is a subset of everything.
      if (max_lower(a.lower, b.lower) == a.lower && min_upper(a.upper, b.upper) == a.upper) {
        inside = true;
        break;
      }
    }
    if (!inside) return false;
  }
  return true;
}

bool VersionRange::is_disjoint(const VersionRange& other) const noexcept {
  for (const auto& a : segments_) {
    for (const auto& b : other.segments_) {
      // The same test as in intersection, stopping at the first common piece instead of collecting
      // them.
      if (segment_non_empty(max_lower(a.lower, b.lower), min_upper(a.upper, b.upper))) {
        return false;
      }
    }
  }
  return true;
}

// Walks the segments upward and emits the gaps between them. For ">=1.2.0, <2.0.0" the gap below
// is "<1.2.0", next_lower becomes included 2.0.0, and the result is "<1.2.0 | >=2.0.0". The empty
// set gives the full one, and the full set gives the empty one.
VersionRange VersionRange::complement() const {
  VersionRange r;
  Bound next_lower = Bound::unbounded();
  bool open = true;  // whether the piece from next_lower upward is still to be placed
  for (const auto& s : segments_) {
    if (s.lower.kind != Kind::Unbounded) {
      Bound hi = flip(s.lower);
      if (segment_non_empty(next_lower, hi)) r.segments_.push_back({next_lower, hi});
    }
    // Nothing lies above an unbounded segment, and by the ordering it is the last one.
    if (s.upper.kind == Kind::Unbounded) {
      open = false;
      break;
    }
    next_lower = flip(s.upper);
  }
  if (open) r.segments_.push_back({next_lower, Bound::unbounded()});
  return r;
}

// A version is in the union if it is in neither complement's common part. Going this way also
// merges touching pieces: "<1.0.0" and ">=1.0.0" have complements with nothing in common, so the
// result is "*".
VersionRange VersionRange::union_with(const VersionRange& other) const {
  return complement().intersection(other.complement()).complement();
}

std::string VersionRange::to_string() const {
  if (segments_.empty()) return "∅";
  std::string out;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) out += " | ";
    out += segment_text(segments_[i]);
  }
  return out;
}

}  // namespace tarn::policy
