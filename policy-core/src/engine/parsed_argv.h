#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "engine/inline_vector.h"
#include "types/policy.h"

namespace tarn::policy {

// Matches `text` against a value pattern in which only '*' is special (any run of bytes, "/"
// included). A pattern that does not start with "/" may also match the part after any "/" of
// the text: 'main.rs' matches '/home/u/src/main.rs'. Linear in the length of the text.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// Answers a caller found for the value patterns of a rule's selectors (positional and option
// patterns), testing many patterns at once. Either answer is std::nullopt when the caller has
// none for that selector, which then tests its pattern itself.
class KnownPatterns {
 public:
  // A positional selector without index: the greatest index of a positional that its pattern
  // matches, npos when none does.
  virtual std::optional<std::size_t> last_match(std::size_t selector) const = 0;
  // A positional selector with index or an option selector with a value pattern: whether its
  // pattern matches `value`, a view of an argument of the vector.
  virtual std::optional<bool> matches(std::size_t selector, std::string_view value) const = 0;

 protected:
  ~KnownPatterns() = default;
};

// The argument vector of one program start, parsed once and tested against every candidate
// exec rule. Everything views the vector, which must outlive this object.
class ParsedArgv {
 public:
  explicit ParsedArgv(std::span<const std::string_view> argv);
  ParsedArgv(const ParsedArgv&) = delete;
  ParsedArgv& operator=(const ParsedArgv&) = delete;

  // Whether the sub-command words (white-space separated; none constrain nothing) follow the
  // program name, and one of the selectors holds (no selectors hold trivially).
  bool matches_rule(std::string_view subcommand, std::span<const ArgSelector> args,
                    const KnownPatterns* known = nullptr) const;

  // The program name first, then every argument that is neither a flag nor an option.
  std::span<const std::string_view> positionals() const noexcept { return positionals_; }
  bool has_short_flag(std::string_view letter) const noexcept;
  bool has_long_flag(std::string_view name) const noexcept;
  std::optional<std::string_view> inline_option(std::string_view name) const noexcept;
  std::optional<std::size_t> option_value_index(std::string_view name) const noexcept;

 private:
  struct Named {
    std::string_view name;
    std::string_view value;  // inline options only
    std::size_t index = 0;   // the argument that set it; later ones replace earlier ones
  };

  void add_flag_value_index(std::string_view name, std::size_t i);
  bool has_positional_from(std::size_t c) const noexcept { return c < positionals_.size(); }
  bool selector_matches(const ArgSelector& selector, std::size_t c, const KnownPatterns* known,
                        std::size_t place) const;
  std::optional<std::string_view> option_value(std::string_view name) const noexcept;

  std::span<const std::string_view> argv_;
  InlineVector<std::string_view, 32> positionals_;
  // Sorted after parsing, so that a lookup is a binary search.
  InlineVector<std::string_view, 16> short_flags_;
  InlineVector<std::string_view, 16> long_flags_;
  InlineVector<Named, 8> inline_options_;
  InlineVector<Named, 16> value_indexes_;
};

}  // namespace tarn::policy
