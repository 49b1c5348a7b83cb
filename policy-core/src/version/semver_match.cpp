/*
 * Decides whether a version meets a requirement. Each comparator goes through a switch on its
 * operator to one range test, and all must pass; a version with a pre-release then needs one
 * comparator that opts into it. The range tests compare major, minor, patch and pre-release in
 * that order, so the first difference settles the result.
 */
#include "version/semver_match.h"

namespace tarn::policy::semver {
namespace {

int compare_pre(const Version& v, const Comparator& c) noexcept {
  return compare_prerelease(v.pre, c.pre);
}

bool matches_exact(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return compare_pre(v, c) == 0;
}

bool matches_greater(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return v.major > c.major;
  // A missing component stands for its whole range, so nothing inside that range is greater: ">1"
  // rejects 1.5.0 and accepts 2.0.0.
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v, c) > 0;
}

bool matches_less(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v, c) < 0;
}

bool matches_tilde(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v, c) >= 0;
}

bool matches_caret(const Comparator& c, const Version& v) noexcept {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // With major 0 the minor is the breaking part: "^1.2" accepts 1.3.0, but "^0.2" accepts only
  // 0.2.x.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v, c) >= 0;
}

bool matches_comparator(const Comparator& c, const Version& v) noexcept {
  switch (c.op) {
    case Op::Exact:
    case Op::Wildcard:
      return matches_exact(c, v);
    case Op::Greater:
      return matches_greater(c, v);
    case Op::GreaterEq:
      // The exact test is what admits the range a partial comparator names: 1.2.9 meets ">=1.2"
      // through it, since matches_greater returns false without a patch.
      return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less:
      return matches_less(c, v);
    case Op::LessEq:
      return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde:
      return matches_tilde(c, v);
    case Op::Caret:
      return matches_caret(c, v);
  }
  return false;
}

// A pre-release version is admitted only by a comparator that opts into pre-releases of the
// same major.minor.patch.
bool pre_is_compatible(const Comparator& c, const Version& v) noexcept {
  // An absent minor or patch never equals a number, so a partial comparator admits no pre-release.
  return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
}

}  // namespace

bool matches(const VersionReq& req, const Version& version) noexcept {
  for (const Comparator& c : req.comparators) {
    if (!matches_comparator(c, version)) return false;
  }
  if (version.pre.empty()) return true;
  // For ">=1.2.3-alpha, <2.0.0", 1.2.3-beta passes here, while 1.2.4-beta meets both comparators
  // and still fails. An empty requirement accepts every release and no pre-release.
  for (const Comparator& c : req.comparators) {
    if (pre_is_compatible(c, version)) return true;
  }
  return false;
}

}  // namespace tarn::policy::semver
