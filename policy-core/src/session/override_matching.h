#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/segment.h"

namespace tarn::policy {

// Run-time overrides match byte for byte (no case folding), and their path patterns must cover
// the whole path, unlike the policy's rules.

// Whether `pattern` covers a path, given as its components: anchored patterns from the first
// component, others from any.
bool pattern_matches_path(const PathPattern& pattern, std::span<const std::string_view> components);

// A path split into components on first use, so that a scan over many overrides splits it once.
class LazyComponents {
 public:
  explicit LazyComponents(std::string_view path) : path_(path) {}
  std::span<const std::string_view> get() {
    if (!split_) {
      split_path(path_, components_);
      split_ = true;
    }
    return components_.span();
  }

 private:
  std::string_view path_;
  SegmentViews components_;
  bool split_ = false;
};

// Matches `segments` against `components` from position `i` to the end.
bool match_segments(std::span<const Segment> segments, std::span<const std::string_view> components,
                    std::size_t i);

// A host pattern of an override that holds '*', compiled for `matches`.
class OverrideHostPattern {
 public:
  explicit OverrideHostPattern(std::string_view pattern);
  // "*" alone matches every host; otherwise label counts must agree and each label match.
  bool matches(std::string_view host) const;

 private:
  std::vector<Segment> labels_;  // top-level label first
  bool any_ = false;
};

// The sub-command an observe mode learns from an argument vector: the first argument after
// argv[0] that does not start with "-", when it is non-empty and made only of letters, digits
// (Unicode), "-" and "_".
std::optional<std::string> learned_subcommand(std::span<const std::string> argv);

// Whether some argument after argv[0] that does not start with "-" equals `subcommand`.
bool argv_has_subcommand(std::span<const std::string> argv, std::string_view subcommand);

}  // namespace tarn::policy
