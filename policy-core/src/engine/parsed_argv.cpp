#include "engine/parsed_argv.h"

#include <algorithm>
#include <array>
#include <vector>

#include "text/unicode.h"
#include "text/words.h"

namespace tarn::policy {
namespace {

// "--" or "-" stripped from an option selector's name.
std::string_view option_key(std::string_view name) noexcept {
  if (name.starts_with("--")) return name.substr(2);
  if (name.starts_with('-')) return name.substr(1);
  return name;
}

bool next_looks_like_value(std::span<const std::string_view> argv, std::size_t next) noexcept {
  if (next >= argv.size()) return false;
  const std::string_view a = argv[next];
  return a.empty() || a.front() != '-' || a == "-";
}

template <typename Vector>
bool contains_sorted(const Vector& v, std::string_view name) noexcept {
  return std::binary_search(v.begin(), v.end(), name);
}

// The latest entry for `name` in a list sorted by name, then by argument index.
template <typename Vector>
auto latest(const Vector& v, std::string_view name) noexcept -> decltype(v.begin()) {
  auto it = std::upper_bound(v.begin(), v.end(), name,
                             [](std::string_view n, const auto& e) { return n < e.name; });
  if (it == v.begin() || std::prev(it)->name != name) return nullptr;
  return std::prev(it);
}

}  // namespace

// Only '*' is special and matches any run of bytes. Pattern bytes left when the text is used up
// count as matched when all of them are '/' or '*'. A pattern that does not start with "/" may
// also match from just after any "/" of the text but its last byte.
//
// Trying each such start with a backtracking match would cost the square of the text's length
// for a crafted argument ('src/src/src/...'), so all starts run at once: the set of pattern
// positions that some start has reached is carried through the text in one pass.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  const std::size_t m = pattern.size();
  constexpr std::size_t kInline = 256;
  std::array<unsigned char, kInline> inline_a, inline_b;
  std::vector<unsigned char> heap_a, heap_b;
  unsigned char* current = inline_a.data();
  unsigned char* next = inline_b.data();
  if (m + 1 > kInline) {
    heap_a.resize(m + 1);
    heap_b.resize(m + 1);
    current = heap_a.data();
    next = heap_b.data();
  }
  std::fill(current, current + m + 1, 0);

  // A '*' may match nothing: whoever reaches it also reaches what follows it.
  const auto close = [&](unsigned char* states) {
    for (std::size_t p = 0; p < m; ++p) {
      if (states[p] && pattern[p] == '*') states[p + 1] = 1;
    }
  };

  const bool restarts = !pattern.starts_with('/');
  current[0] = 1;
  close(current);
  for (std::size_t t = 0; t < text.size(); ++t) {
    const char c = text[t];
    std::fill(next, next + m + 1, 0);
    for (std::size_t p = 0; p < m; ++p) {
      if (!current[p]) continue;
      if (pattern[p] == '*') {
        next[p] = 1;
      } else if (pattern[p] == c) {
        next[p + 1] = 1;
      }
    }
    if (restarts && c == '/' && t + 1 < text.size()) next[0] = 1;
    close(next);
    std::swap(current, next);
  }

  // Accepted when some reached position leaves only '/' and '*' behind it.
  bool rest_is_slashes_and_stars = true;
  for (std::size_t p = m + 1; p-- > 0;) {
    if (p < m && pattern[p] != '/' && pattern[p] != '*') rest_is_slashes_and_stars = false;
    if (current[p] && rest_is_slashes_and_stars) return true;
  }
  return false;
}

ParsedArgv::ParsedArgv(std::span<const std::string_view> argv) : argv_(argv) {
  if (argv.empty()) return;
  positionals_.push_back(argv[0]);

  bool options = true;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (!options || a.size() < 2 || a.front() != '-') {
      positionals_.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    const std::string_view b = a.substr(a.starts_with("--") ? 2 : 1);
    if (const std::size_t eq = b.find('='); eq != std::string_view::npos) {
      inline_options_.push_back({b.substr(0, eq), b.substr(eq + 1), i});
    } else if (a.starts_with("--")) {
      long_flags_.push_back(b);
      add_flag_value_index(b, i);
    } else if (a.size() == 2) {
      short_flags_.push_back(b);
      add_flag_value_index(b, i);
    } else {
      // A cluster such as '-abc': one short flag per character.
      for (std::size_t pos = 0; pos < b.size();) {
        const std::size_t start = pos;
        unicode::next_code_point(b, pos);
        short_flags_.push_back(b.substr(start, pos - start));
      }
    }
  }

  std::sort(short_flags_.begin(), short_flags_.end());
  std::sort(long_flags_.begin(), long_flags_.end());
  const auto by_name_then_index = [](const Named& x, const Named& y) {
    return x.name != y.name ? x.name < y.name : x.index < y.index;
  };
  std::sort(inline_options_.begin(), inline_options_.end(), by_name_then_index);
  std::sort(value_indexes_.begin(), value_indexes_.end(), by_name_then_index);
}

void ParsedArgv::add_flag_value_index(std::string_view name, std::size_t i) {
  if (next_looks_like_value(argv_, i + 1)) value_indexes_.push_back({name, {}, i + 1});
}

bool ParsedArgv::has_short_flag(std::string_view letter) const noexcept {
  return contains_sorted(short_flags_, letter);
}

bool ParsedArgv::has_long_flag(std::string_view name) const noexcept {
  return contains_sorted(long_flags_, name);
}

std::optional<std::string_view> ParsedArgv::inline_option(std::string_view name) const noexcept {
  const Named* entry = latest(inline_options_, name);
  if (entry == nullptr) return std::nullopt;
  return entry->value;
}

std::optional<std::size_t> ParsedArgv::option_value_index(std::string_view name) const noexcept {
  const Named* entry = latest(value_indexes_, name);
  if (entry == nullptr) return std::nullopt;
  return entry->index;
}

std::optional<std::string_view> ParsedArgv::option_value(std::string_view name) const noexcept {
  if (auto value = inline_option(name)) return value;
  if (auto index = option_value_index(name); index && *index < argv_.size()) return argv_[*index];
  return std::nullopt;
}

bool ParsedArgv::matches_rule(std::string_view subcommand,
                              std::span<const ArgSelector> args) const {
  std::size_t c = 1;
  if (const std::size_t words = unicode::count_words(subcommand); words > 0) {
    if (positionals_.size() <= words) return false;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < words; ++k) {
      if (unicode::next_word(subcommand, pos) != positionals_[k + 1]) return false;
    }
    c = words + 1;
  }
  if (args.empty()) return true;
  return std::any_of(args.begin(), args.end(),
                     [&](const ArgSelector& selector) { return selector_matches(selector, c); });
}

bool ParsedArgv::selector_matches(const ArgSelector& selector, std::size_t c) const {
  struct Visitor {
    const ParsedArgv& argv;
    std::size_t c;

    bool operator()(const ArgAny&) const noexcept {
      return !argv.inline_options_.empty() || !argv.short_flags_.empty() ||
             !argv.long_flags_.empty() || argv.has_positional_from(c);
    }
    bool operator()(const ArgAnyFlag&) const noexcept {
      return !argv.short_flags_.empty() || !argv.long_flags_.empty();
    }
    bool operator()(const ArgAnyOption&) const noexcept {
      return !argv.inline_options_.empty() || !argv.value_indexes_.empty();
    }
    bool operator()(const ArgAnyPositional&) const noexcept { return argv.has_positional_from(c); }
    bool operator()(const ArgFlag& f) const noexcept {
      const std::string_view n = f.flag;
      if (n.starts_with("--")) return argv.has_long_flag(n.substr(2));
      if (n.starts_with('-')) return n.size() == 2 && argv.has_short_flag(n.substr(1));
      return argv.has_long_flag(n);
    }
    bool operator()(const ArgOption& o) const noexcept {
      const auto value = argv.option_value(option_key(o.option));
      if (!value) return false;
      return !o.value || glob_match(*o.value, *value);
    }
    bool operator()(const ArgPositional& p) const noexcept {
      const auto& positionals = argv.positionals_;
      if (!argv.has_positional_from(c)) return false;
      if (p.index) {
        // Compared without adding, so an index near the top of its range cannot wrap.
        if (*p.index >= positionals.size() - c) return false;
        return glob_match(p.positional, positionals[c + static_cast<std::size_t>(*p.index)]);
      }
      for (std::size_t i = c; i < positionals.size(); ++i) {
        if (glob_match(p.positional, positionals[i])) return true;
      }
      return false;
    }
  };
  return std::visit(Visitor{*this, c}, selector);
}

}  // namespace tarn::policy
