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

bool matches_at_position(std::span<const Segment> pattern, std::span<const std::string_view> path,
                         std::size_t start) noexcept {
  std::size_t p = start;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const Segment& segment = pattern[k];
    if (segment.is_globstar()) {
      if (k + 1 == pattern.size()) return true;
      const auto rest = pattern.subspan(k + 1);
      for (std::size_t i = p; i <= path.size(); ++i) {
        if (matches_at_position(rest, path, i)) return true;
      }
      return false;
    }
    if (p >= path.size() || !segment.matches(path[p])) return false;
    ++p;
  }
  return true;
}

bool matches_anywhere(std::span<const Segment> pattern,
                      std::span<const std::string_view> path) noexcept {
  for (std::size_t start = 0; start <= path.size(); ++start) {
    if (matches_at_position(pattern, path, start)) return true;
  }
  return false;
}

}  // namespace tarn::policy
