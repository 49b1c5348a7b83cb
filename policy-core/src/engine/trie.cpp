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

// Whether `pattern` matches at some position from `from` on. The first start at which the part
// before the pattern's first '**' fits decides: that '**' then tries every later position, and
// any later start could only try fewer. So the cost stays linear in the path for each '**',
// where trying every start in full would multiply.
bool matches_from(std::span<const Segment> pattern, std::span<const std::string_view> path,
                  std::size_t from) noexcept {
  const std::size_t g = first_globstar(pattern);
  for (std::size_t start = from; start <= path.size(); ++start) {
    if (!run_matches(pattern.first(g), path, start)) continue;
    return g == pattern.size() || matches_at_position(pattern.subspan(g), path, start + g);
  }
  return false;
}

}  // namespace

bool matches_at_position(std::span<const Segment> pattern, std::span<const std::string_view> path,
                         std::size_t start) noexcept {
  const std::size_t g = first_globstar(pattern);
  if (!run_matches(pattern.first(g), path, start)) return false;
  if (g + 1 >= pattern.size()) return true;  // no '**', or one that ends the pattern
  return matches_from(pattern.subspan(g + 1), path, start + g);
}

bool matches_anywhere(std::span<const Segment> pattern,
                      std::span<const std::string_view> path) noexcept {
  return matches_from(pattern, path, 0);
}

}  // namespace tarn::policy
