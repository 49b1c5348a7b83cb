#include "engine/parsed_argv.h"

#include <string.h>

#include <algorithm>
#include <array>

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

namespace {

// The first place of `needle` in `text` at or after `from`; npos when none. Linear in the text
// whatever the needle, unlike a search that compares at every place.
std::size_t find_piece(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// The first start that `head` may begin at: 0 when the text starts with it, else (`restarts`)
// just after the first "/" that is followed by it and is not the text's last byte.
std::size_t first_start(std::string_view text, std::string_view head, bool restarts) noexcept {
  if (text.starts_with(head)) return 0;
  if (!restarts) return std::string_view::npos;
  // Search "/" and the head together; a head too long for the buffer is searched alone.
  std::array<char, 128> buffer;
  std::size_t from = 0;
  while (true) {
    std::size_t at;
    if (head.size() < buffer.size()) {
      buffer[0] = '/';
      std::copy(head.begin(), head.end(), buffer.begin() + 1);
      at = find_piece(text, std::string_view(buffer.data(), head.size() + 1), from);
      if (at == std::string_view::npos) return at;
      at += 1;
    } else {
      at = find_piece(text, head, from == 0 ? 1 : from);
      if (at == std::string_view::npos) return at;
      if (text[at - 1] != '/') {
        from = at + 1;
        continue;
      }
    }
    return at < text.size() ? at : std::string_view::npos;
  }
}

// Whether `core` ('*' takes any run of bytes) covers the text from some start to its end.
//
// A later start leaves the pieces between the stars less room, never more, so only the first
// start that the head fits at is tried; each piece then takes its first place after the one
// before, which is what leaves the rest the most room.
bool covers_from_some_start(std::string_view core, std::string_view text, bool restarts) noexcept {
  const std::size_t first_star = core.find('*');
  if (first_star == std::string_view::npos) {
    if (core.size() > text.size() || !text.ends_with(core)) return false;
    const std::size_t start = text.size() - core.size();
    return start == 0 || (restarts && start < text.size() && text[start - 1] == '/');
  }
  const std::size_t last_star = core.rfind('*');
  const std::string_view head = core.substr(0, first_star);
  const std::string_view tail = core.substr(last_star + 1);
  if (!text.ends_with(tail)) return false;
  const std::size_t start = first_start(text, head, restarts);
  if (start == std::string_view::npos) return false;
  if (text.size() - start < head.size() + tail.size()) return false;

  const std::string_view room = text.substr(0, text.size() - tail.size());
  std::size_t at = start + head.size();
  std::string_view middle = core.substr(first_star + 1, last_star - first_star);
  while (!middle.empty()) {
    const std::size_t star = middle.find('*');
    const std::string_view piece = middle.substr(0, star);
    middle.remove_prefix(star + 1);
    if (piece.empty()) continue;
    at = find_piece(room, piece, at);
    if (at == std::string_view::npos) return false;
    at += piece.size();
  }
  return true;
}

}  // namespace

// Only '*' is special and matches any run of bytes. Pattern bytes left when the text is used up
// count as matched when all of them are '/' or '*'. A pattern that does not start with "/" may
// also match from just after any "/" of the text but its last byte.
//
// So the text matches when some start of it is covered, to the end, by the pattern cut short
// somewhere in its trailing run of '/' and '*'. Each cut is tried; past the run's first '*' a
// longer cut only narrows what matches. Every try is a few searches over the text, so a crafted
// argument ('src/src/src/...') costs its length, not its length times the pattern's.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  const bool restarts = !pattern.starts_with('/');
  std::size_t run = pattern.size();
  while (run > 0 && (pattern[run - 1] == '/' || pattern[run - 1] == '*')) --run;
  for (std::size_t cut = run; cut <= pattern.size(); ++cut) {
    if (covers_from_some_start(pattern.substr(0, cut), text, restarts)) return true;
    if (cut > run && pattern[cut - 1] == '*') break;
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

bool ParsedArgv::matches_rule(std::string_view subcommand, std::span<const ArgSelector> args,
                              const KnownPatterns* known) const {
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (selector_matches(args[i], c, known, i)) return true;
  }
  return false;
}

bool ParsedArgv::selector_matches(const ArgSelector& selector, std::size_t c,
                                  const KnownPatterns* known, std::size_t place) const {
  struct Visitor {
    const ParsedArgv& argv;
    std::size_t c;
    const KnownPatterns* known;
    std::size_t place;

    bool value_matches(std::string_view pattern, std::string_view value) const {
      if (known) {
        if (const auto answer = known->matches(place, value)) return *answer;
      }
      return glob_match(pattern, value);
    }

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
    bool operator()(const ArgOption& o) const {
      const auto value = argv.option_value(option_key(o.option));
      if (!value) return false;
      return !o.value || value_matches(*o.value, *value);
    }
    bool operator()(const ArgPositional& p) const {
      const auto& positionals = argv.positionals_;
      if (!argv.has_positional_from(c)) return false;
      if (p.index) {
        // Compared without adding, so an index near the top of its range cannot wrap.
        if (*p.index >= positionals.size() - c) return false;
        return value_matches(p.positional, positionals[c + static_cast<std::size_t>(*p.index)]);
      }
      if (const auto last = known ? known->last_match(place) : std::nullopt) {
        return *last != std::string_view::npos && *last >= c;
      }
      for (std::size_t i = c; i < positionals.size(); ++i) {
        if (glob_match(p.positional, positionals[i])) return true;
      }
      return false;
    }
  };
  return std::visit(Visitor{*this, c, known, place}, selector);
}

}  // namespace tarn::policy
