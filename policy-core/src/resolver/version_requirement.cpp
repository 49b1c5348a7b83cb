/*
 * Translates version requirement text into the ranges the resolver computes with, and formats such
 * ranges for messages. The parser yields comparators; each becomes one interval according to its
 * operator and to how many of its components were written, and the intervals are intersected.
 * Omitted components turn a comparator into a whole block of versions, whose upper end comes from
 * the bump helpers. Those return nothing when the next version would not fit in 16 bits, and
 * from_until, at_least and below each give that case its meaning.
 */
#include "resolver/version_requirement.h"

#include <cstdint>

#include "text/unicode.h"
#include "version/semver.h"

namespace tarn::policy {
namespace {

using Bound = VersionRange::Bound;
using semver::Op;

constexpr std::uint16_t kMax = 65535;

PolicyVersion version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch) {
  return PolicyVersion{major, minor, patch, {}};
}

// A bumped bound that no 16-bit version can reach: as an upper bound it excludes nothing, as a
// lower bound it admits nothing.
std::optional<PolicyVersion> bump_major(std::uint16_t major) {
  if (major == kMax) return std::nullopt;
  return version(static_cast<std::uint16_t>(major + 1), 0, 0);
}

// M.65535 is followed by (M+1).0.0: the minor carries into the major.
std::optional<PolicyVersion> bump_minor(std::uint16_t major, std::uint16_t minor) {
  if (minor == kMax) return bump_major(major);
  return version(major, static_cast<std::uint16_t>(minor + 1), 0);
}

// Half-open interval for a block of versions. If the bump had no successor, the block reaches to
// the end of the version space, so the upper side stays unbounded.
VersionRange from_until(PolicyVersion lower, const std::optional<PolicyVersion>& upper) {
  return VersionRange::between(Bound::included(std::move(lower)),
                               upper ? Bound::excluded(*upper) : Bound::unbounded());
}

// No lower bound means that nothing can be greater, so ">65535" yields the empty range.
VersionRange at_least(const std::optional<PolicyVersion>& lower) {
  if (!lower) return VersionRange::empty();
  return VersionRange::between(Bound::included(*lower), Bound::unbounded());
}

// The mirror case: without a successor every version is small enough, so "<=65535" yields the full
// range.
VersionRange below(const std::optional<PolicyVersion>& upper) {
  if (!upper) return VersionRange::full();
  return VersionRange::between(Bound::unbounded(), Bound::excluded(*upper));
}

}  // namespace

// Errors quote the trimmed text. A requirement that contradicts itself, such as ">2.0.0, <1.0.0",
// is not an error: it returns an empty range.
tl::expected<VersionRange, ResolverError> version_req_to_range(std::string_view requirement) {
  std::string_view trimmed = unicode::trim_white_space(requirement);
  auto req = semver::parse_version_req(trimmed);
  if (!req) {
    return tl::unexpected(
        ResolverError::invalid_version_requirement(std::string(trimmed) + ": " + req.error()));
  }
  if (req->comparators.size() > 2) {
    return tl::unexpected(ResolverError::invalid_version_requirement(
        std::string(trimmed) + ": at most two comparators are supported"));
  }

  // The full range is neutral for intersection, so a requirement parsed into no comparators admits
  // every version.
  VersionRange range = VersionRange::full();
  for (const semver::Comparator& c : req->comparators) {
    // Must come before the narrowing casts, which would wrap 65536 to 0 and silently match other
    // versions.
    if (c.major > kMax || c.minor.value_or(0) > kMax || c.patch.value_or(0) > kMax) {
      return tl::unexpected(ResolverError::invalid_version(c.to_string()));
    }
    const auto M = static_cast<std::uint16_t>(c.major);
    const auto m = static_cast<std::uint16_t>(c.minor.value_or(0));
    const auto p = static_cast<std::uint16_t>(c.patch.value_or(0));

    VersionRange piece;
    // With all three components written, the bound is that exact version, including its
    // pre-release part. The shorter forms below build their bounds without one.
    if (c.minor && c.patch) {
      PolicyVersion v{M, m, p, c.pre};
      switch (c.op) {
        case Op::Exact:
          piece = VersionRange::singleton(v);
          break;
        case Op::Greater:
          piece = VersionRange::between(Bound::excluded(v), Bound::unbounded());
          break;
        case Op::GreaterEq:
          piece = VersionRange::between(Bound::included(v), Bound::unbounded());
          break;
        case Op::Less:
          piece = VersionRange::between(Bound::unbounded(), Bound::excluded(v));
          break;
        case Op::LessEq:
          piece = VersionRange::between(Bound::unbounded(), Bound::included(v));
          break;
        case Op::Tilde:
          // "~1.2.3" keeps the minor: at least 1.2.3, below 1.3.0.
          piece = from_until(v, bump_minor(M, m));
          break;
        case Op::Caret:
        case Op::Wildcard:
          // Caret keeps the leftmost non-zero component: "^1.2.3" ends below 2.0.0, "^0.2.3" below
          // 0.3.0, and "^0.0.3" is 0.0.3 alone.
          if (M > 0)
            piece = from_until(v, bump_major(M));
          else if (m > 0)
            piece = from_until(v, bump_minor(0, m));
          else
            piece = VersionRange::singleton(v);
          break;
      }
    } else if (c.minor) {
      switch (c.op) {
        case Op::Exact:
        case Op::Tilde:
          // "=1.2" means any 1.2 version: at least 1.2.0, below 1.3.0.
          piece = from_until(version(M, m, 0), bump_minor(M, m));
          break;
        case Op::Greater:
          // "Greater than 1.2" starts after the whole 1.2 block, at 1.3.0, so 1.2.5 does not
          // match. In the same way "<=1.2" further down still includes 1.2.5.
          piece = at_least(bump_minor(M, m));
          break;
        case Op::GreaterEq:
          piece = at_least(version(M, m, 0));
          break;
        case Op::Less:
          piece = below(version(M, m, 0));
          break;
        case Op::LessEq:
          piece = below(bump_minor(M, m));
          break;
        case Op::Caret:
          // With major 0 the minor takes over the limiting role: "^0.2" ends below 0.3.0, and
          // "^0.0" covers 0.0.0 up to 0.1.0.
          piece = M > 0 ? from_until(version(M, m, 0), bump_major(M))
                        : from_until(version(0, m, 0), bump_minor(0, m));
          break;
        case Op::Wildcard:
          return tl::unexpected(ResolverError::invalid_version_requirement(std::string(trimmed)));
      }
    } else {
      switch (c.op) {
        case Op::Exact:
        case Op::Tilde:
        case Op::Caret:
        case Op::Wildcard:
          // With only a major, these operators mean the same block: "^1" and "=1" are both at
          // least 1.0.0, below 2.0.0. Major 0 is no exception here and ends below 1.0.0.
          piece = from_until(version(M, 0, 0), bump_major(M));
          break;
        case Op::Greater:
          piece = at_least(bump_major(M));
          break;
        case Op::GreaterEq:
          piece = at_least(version(M, 0, 0));
          break;
        case Op::Less:
          piece = below(version(M, 0, 0));
          break;
        case Op::LessEq:
          piece = below(bump_major(M));
          break;
      }
    }
    range = range.intersection(piece);
  }
  return range;
}

// Finds a version only if the range is a single segment with both ends included and equal; the
// empty range gives nothing.
std::optional<PolicyVersion> singleton_version(const VersionRange& range) {
  const auto& segments = range.segments();
  if (segments.size() != 1) return std::nullopt;
  const auto& s = segments.front();
  if (s.lower.kind != Bound::Kind::Included || s.upper.kind != Bound::Kind::Included) {
    return std::nullopt;
  }
  if (!(s.lower.version == s.upper.version)) return std::nullopt;
  return s.lower.version;
}

// Marks a single version with "=", so that it reads as a requirement: "=1.2.0".
std::string format_range(const VersionRange& range) {
  if (auto v = singleton_version(range)) return "=" + v->to_string();
  return range.to_string();
}

// For sets that stand for a policy's own version, where a lone version is printed bare: "1.2.0".
std::string format_version(const VersionRange& range) {
  if (auto v = singleton_version(range)) return v->to_string();
  return range.to_string();
}

}  // namespace tarn::policy
