#include "engine/trie.h"

namespace tarn::policy {

NonAnchoredFiling file_non_anchored(std::span<const Segment> segments) noexcept {
  using Table = NonAnchoredFiling::Table;
  const std::size_t n = segments.size();
  if (n == 0) return {};

  if (n == 1) {
    if (const auto* literal = segments[0].literal()) return {Table::BySegment, *literal};
    if (const auto* w = std::get_if<Segment::Wildcard>(&segments[0].value)) {
      const auto* suffix = std::get_if<WildcardPattern::Suffix>(&w->pattern.value);
      if (suffix != nullptr && suffix->suffix.starts_with('.')) {
        // Filed under what follows the suffix's last dot, which is what a lookup takes from a
        // name that ends with the suffix: '*.tar.gz' sits under 'gz', where 'a.tar.gz' looks.
        std::string_view text = suffix->suffix;
        return {Table::ByExtension, text.substr(text.rfind('.') + 1)};
      }
    }
    return {};
  }

  if (const auto* literal = segments[0].literal();
      literal != nullptr && segments[1].is_globstar()) {
    return {Table::BySegment, *literal};  // 'node_modules/**'
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto* literal = segments[k].literal();
    if (literal == nullptr || !segments[k - 1].is_globstar()) continue;
    if (k + 1 == n || segments[k + 1].is_globstar()) return {Table::BySegment, *literal};
  }
  return {};
}

std::optional<std::string_view> lookup_extension(std::span<const std::string_view> path) noexcept {
  if (path.empty()) return std::nullopt;
  const std::string_view last = path.back();
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return last.substr(dot + 1);
}

namespace {

// Whether `segments` (no '**' among them) match the path segments from `start` on, one each.
bool run_matches(std::span<const Segment> segments, std::span<const std::string_view> path,
                 std::size_t start) noexcept {
  if (start > path.size() || segments.size() > path.size() - start) return false;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (!segments[k].matches(path[start + k])) return false;
  }
  return true;
}

std::size_t first_globstar(std::span<const Segment> pattern) noexcept {
  std::size_t g = 0;
  while (g < pattern.size() && !pattern[g].is_globstar()) ++g;
  return g;
}

// The first position from `from` on at which `run` (no '**' in it) fits; nothing when none does.
std::optional<std::size_t> first_fit(std::span<const Segment> run,
                                     std::span<const std::string_view> path,
                                     std::size_t from) noexcept {
  for (std::size_t start = from; start <= path.size(); ++start) {
    if (run_matches(run, path, start)) return start;
  }
  return std::nullopt;
}

// `pattern` starts with a '**' that may take the segments from `p` on. Each run of segments
// between two '**' is placed at the first position where it fits: a later place would leave
// the runs after it fewer positions, never more, so the first fit decides. One pass per run,
// where trying every place in full would multiply with each '**', and no recursion, so the
// number of '**' in a pattern does not bound the depth of the stack.
bool matches_after_globstar(std::span<const Segment> pattern,
                            std::span<const std::string_view> path, std::size_t p) noexcept {
  while (!pattern.empty()) {
    pattern = pattern.subspan(1);  // the '**'
    if (pattern.empty()) return true;
    const std::size_t g = first_globstar(pattern);
    const auto at = first_fit(pattern.first(g), path, p);
    if (!at) return false;
    p = *at + g;
    pattern = pattern.subspan(g);
  }
  return true;
}

}  // namespace

bool matches_at_position(std::span<const Segment> pattern, std::span<const std::string_view> path,
                         std::size_t start) noexcept {
  const std::size_t g = first_globstar(pattern);
  if (!run_matches(pattern.first(g), path, start)) return false;
  return matches_after_globstar(pattern.subspan(g), path, start + g);
}

bool matches_anywhere(std::span<const Segment> pattern,
                      std::span<const std::string_view> path) noexcept {
  const std::size_t g = first_globstar(pattern);
  const auto at = first_fit(pattern.first(g), path, 0);
  return at && matches_after_globstar(pattern.subspan(g), path, *at + g);
}

}  // namespace tarn::policy
