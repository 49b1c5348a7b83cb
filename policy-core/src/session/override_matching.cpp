/*
 * Matches run-time overrides against paths, hosts and argument vectors. Paths and hosts both go
 * segment by segment: match_segments recurses only at a globstar, and pattern_matches_path picks
 * the positions it starts from, while hosts need equal label counts unless the pattern is a lone
 * star. The sub-command functions scan past argv[0] and skip options.
 */
#include "session/override_matching.h"

#include "text/unicode.h"

namespace tarn::policy {

// A globstar tries each split in turn: a, **, c against a/x/y/c tries c at positions 1, 2 and 3,
// and succeeds at 3 because the path then ends.
bool match_segments(std::span<const Segment> segments, std::span<const std::string_view> components,
                    std::size_t i) {
  const std::size_t n = components.size();
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const Segment& segment = segments[s];
    if (segment.is_globstar()) {
      if (s + 1 == segments.size()) return true;  // takes the rest, possibly nothing
      auto rest = segments.subspan(s + 1);
      for (std::size_t start = i; start <= n; ++start) {
        if (match_segments(rest, components, start)) return true;
      }
      return false;
    }
    if (i >= n || !segment.matches(components[i])) return false;
    ++i;
  }
  return i == n;
}

bool pattern_matches_path(const PathPattern& pattern, std::span<const std::string_view> parts) {
  if (pattern.anchored) return match_segments(pattern.segments, parts, 0);
  // The end counts as a start too, so a pattern of globstars alone matches even an empty path. An
  // unanchored b/c matches /a/b/c from position 1 but not /a/b/c/d, where d is left over.
  for (std::size_t start = 0; start <= parts.size(); ++start) {
    if (match_segments(pattern.segments, parts, start)) return true;
  }
  return false;
}

OverrideHostPattern::OverrideHostPattern(std::string_view pattern)
    : labels_(parse_host_pattern(pattern)) {
  any_ = labels_.size() == 1 && std::holds_alternative<Segment::Star>(labels_[0].value);
}

bool OverrideHostPattern::matches(std::string_view host) const {
  if (any_) return true;
  SegmentViews labels;
  parse_host_for_matching(host, labels);
  // Nothing relies on other label counts matching; a different count never matches.
  if (labels.size() != labels_.size()) return false;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (!labels_[i].matches(labels[i])) return false;  // Star and GlobStar take any one label
  }
  return true;
}

std::optional<std::string> learned_subcommand(std::span<const std::string> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.starts_with('-')) continue;
    // The first argument that is not an option settles the result: for "git -C /tmp status" the
    // slash in /tmp gives none, and status is never reached.
    if (arg.empty()) return std::nullopt;
    std::size_t pos = 0;
    while (pos < arg.size()) {
      char32_t c = unicode::next_code_point(arg, pos);
      if (c != U'-' && c != U'_' && !unicode::is_alphanumeric(c)) return std::nullopt;
    }
    return arg;
  }
  return std::nullopt;
}

bool argv_has_subcommand(std::span<const std::string> argv, std::string_view subcommand) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with('-') && argv[i] == subcommand) return true;
  }
  return false;
}

}  // namespace tarn::policy
