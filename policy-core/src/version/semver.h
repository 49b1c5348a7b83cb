#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy::semver {

// A semantic version as Semantic Versioning 2.0.0 writes it.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers; empty when none
  std::string build;  // build metadata; empty when none

  std::string to_string() const;
};

// Parses "M.m.p[-pre][+build]"; the error names the kind and the place of the fault.
tl::expected<Version, std::string> parse_version(std::string_view text);

enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator of a requirement. A requirement without an operator is a caret comparator;
// one that uses a wildcard without an operator is a wildcard comparator.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;

  // The comparator as written back: operator, components, wildcards, pre-release.
  std::string to_string() const;
};

// A version requirement: comparators joined by commas. The requirement "*" has none.
struct VersionReq {
  std::vector<Comparator> comparators;
};

tl::expected<VersionReq, std::string> parse_version_req(std::string_view text);

// Orders two pre-release texts by Semantic Versioning precedence (an empty one ranks highest).
int compare_prerelease(std::string_view a, std::string_view b) noexcept;

}  // namespace tarn::policy::semver
