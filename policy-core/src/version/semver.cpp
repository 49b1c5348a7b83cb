/*
 * Parses semantic versions and version requirements by hand, prints them, and orders pre-release
 * texts. parse_version and parse_version_req each put a Cursor over the input and read from left
 * to right; the cursor's number and identifiers methods hold the lexical rules that both share.
 * The first problem ends the parse with a message that names the part being read or the part just
 * finished. compare_prerelease works on the stored text and relies on the parser having refused
 * numeric identifiers with leading zeros.
 */
#include "version/semver.h"

#include <fmt/format.h>

namespace tarn::policy::semver {
namespace {

// The part being read. It selects the wording of the messages, and Pre also turns on the
// leading-zero rule in identifiers.
enum class Pos { Major, Minor, Patch, Pre, Build };

std::string_view pos_name(Pos p) {
  switch (p) {
    case Pos::Major:
      return "major version number";
    case Pos::Minor:
      return "minor version number";
    case Pos::Patch:
      return "patch version number";
    case Pos::Pre:
      return "pre-release identifier";
    case Pos::Build:
      return "build metadata";
  }
  return "";
}

std::string quoted_char(std::string_view text, std::size_t i) {
  // Show the whole UTF-8 sequence of the offending character.
  std::size_t len = 1;
  // `i` must be inside the text. The lead byte tells the length of the sequence: 0xC3 begins two
  // bytes, 0xE2 three. substr cuts the length short when the text ends early.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0xF0)
    len = 4;
  else if (c >= 0xE0)
    len = 3;
  else if (c >= 0xC0)
    len = 2;
  return fmt::format("'{}'", text.substr(i, len));
}

std::string unexpected_end(Pos p) {
  return fmt::format("unexpected end of input while parsing {}", pos_name(p));
}

std::string unexpected_char(std::string_view text, std::size_t i, Pos p) {
  return fmt::format("unexpected character {} while parsing {}", quoted_char(text, i), pos_name(p));
}

std::string unexpected_char_after(std::string_view text, std::size_t i, Pos p) {
  return fmt::format("unexpected character {} after {}", quoted_char(text, i), pos_name(p));
}

// A forward-only reader over text it does not own, so the text must outlive it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return i_ >= text_.size(); }
  // The '\0' at the end lets callers compare the next character without asking done() first. An
  // embedded NUL looks the same, so only done() proves the end.
  char peek() const { return done() ? '\0' : text_[i_]; }
  void bump() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view text() const { return text_; }
  void skip_spaces() {
    while (!done() &&
           (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) {
      ++i_;
    }
  }

  // A decimal number without a leading zero.
  tl::expected<std::uint64_t, std::string> number(Pos pos) {
    if (done()) return tl::unexpected(unexpected_end(pos));
    if (peek() < '0' || peek() > '9') return tl::unexpected(unexpected_char(text_, i_, pos));
    std::size_t start = i_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!done() && peek() >= '0' && peek() <= '9') {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // Tests before multiplying, because unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a 5 still fits and gives UINT64_MAX, while a 6 overflows.
      // The remaining digits are read all the same, so the cursor ends up behind the number.
      if (value > (UINT64_MAX - d) / 10)
        overflow = true;
      else
        value = value * 10 + d;
      bump();
    }
    // "0" is fine, "01" is not. This comes before the overflow test, so a long number with a
    // leading zero is reported for the zero.
    if (i_ - start > 1 && text_[start] == '0') {
      return tl::unexpected(fmt::format("invalid leading zero in {}", pos_name(pos)));
    }
    if (overflow) return tl::unexpected(fmt::format("value of {} exceeds u64::MAX", pos_name(pos)));
    return value;
  }

  // Dot-separated identifiers of [0-9A-Za-z-]; pre-release numerics may not have leading zeros.
  tl::expected<std::string, std::string> identifiers(Pos pos) {
    std::size_t start = i_;
    for (;;) {
      std::size_t seg = i_;
      bool numeric = true;
      while (!done()) {
        char c = peek();
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != '-') break;
        if (c < '0' || c > '9') numeric = false;
        bump();
      }
      // Nothing was read for this segment. "1.0.0-" and "1.0.0-a..b" have an empty segment, while
      // in "1.0.0-_" the underscore itself is reported.
      if (i_ == seg) {
        if (!done() && peek() != '.' && peek() != '+' && peek() != ',' && peek() != ' ') {
          return tl::unexpected(unexpected_char(text_, i_, pos));
        }
        return tl::unexpected(fmt::format("empty identifier segment in {}", pos_name(pos)));
      }
      // "rc.01" is refused, but "rc.0" and "rc.0a" pass, the last because a letter makes it
      // non-numeric. Build metadata may hold "01".
      if (pos == Pos::Pre && numeric && i_ - seg > 1 && text_[seg] == '0') {
        return tl::unexpected(fmt::format("invalid leading zero in {}", pos_name(pos)));
      }
      // After a dot the loop demands another segment, so a trailing dot ends in the empty-segment
      // error.
      if (peek() != '.') break;
      bump();
    }
    return std::string(text_.substr(start, i_ - start));
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Exact:
      return "=";
    case Op::Greater:
      return ">";
    case Op::GreaterEq:
      return ">=";
    case Op::Less:
      return "<";
    case Op::LessEq:
      return "<=";
    case Op::Tilde:
      return "~";
    case Op::Caret:
      return "^";
    case Op::Wildcard:
      // A wildcard has no sign in front; Comparator::to_string writes it as a trailing ".*".
      return "";
  }
  return "";
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// One comparator: [op] M[.m[.p[-pre]]] with '*', 'x' or 'X' standing in for missing parts.
tl::expected<Comparator, std::string> parse_comparator(Cursor& cur) {
  Comparator c;
  // Left empty when no operator is written, since the default depends on whether a wildcard
  // follows.
  std::optional<Op> op;
  switch (cur.peek()) {
    case '=':
      op = Op::Exact;
      cur.bump();
      break;
    case '>':
      cur.bump();
      op = Op::Greater;
      if (cur.peek() == '=') {
        cur.bump();
        op = Op::GreaterEq;
      }
      break;
    case '<':
      cur.bump();
      op = Op::Less;
      if (cur.peek() == '=') {
        cur.bump();
        op = Op::LessEq;
      }
      break;
    case '~':
      op = Op::Tilde;
      cur.bump();
      break;
    case '^':
      op = Op::Caret;
      cur.bump();
      break;
    default:
      break;
  }
  cur.skip_spaces();

  auto major = cur.number(Pos::Major);
  if (!major) return tl::unexpected(major.error());
  c.major = *major;

  bool wildcard = false;
  Pos last = Pos::Major;
  for (Pos pos : {Pos::Minor, Pos::Patch}) {
    // Minor and patch are optional here, unlike in parse_version: "1" and "1.2" are complete
    // comparators.
    if (cur.peek() != '.') break;
    cur.bump();
    if (is_wildcard(cur.peek())) {
      cur.bump();
      wildcard = true;
      last = pos;
      continue;
    }
    // After a wildcard only more wildcards may follow: "1.*.*" passes, "1.*.3" does not.
    if (wildcard) {
      if (cur.done()) return tl::unexpected(unexpected_end(pos));
      return tl::unexpected(std::string("unexpected character after wildcard in version req"));
    }
    auto n = cur.number(pos);
    if (!n) return tl::unexpected(n.error());
    (pos == Pos::Minor ? c.minor : c.patch) = *n;
    last = pos;
  }
  // A pre-release needs all three numbers. In "1.2-rc" the '-' is left unread and refused below as
  // an unexpected character after the minor version number.
  if (c.patch && cur.peek() == '-') {
    cur.bump();
    auto pre = cur.identifiers(Pos::Pre);
    if (!pre) return tl::unexpected(pre.error());
    c.pre = std::move(*pre);
    last = Pos::Pre;
  }
  cur.skip_spaces();
  // Success leaves the cursor at the end or on a comma, which parse_version_req counts on. "1.2 3"
  // fails here with a request for a comma.
  if (!cur.done() && cur.peek() != ',') {
    if (is_wildcard(cur.peek()) || cur.peek() == '.' || cur.peek() == '-' || cur.peek() == '+') {
      return tl::unexpected(unexpected_char_after(cur.text(), cur.index(), last));
    }
    return tl::unexpected(fmt::format("expected comma after {}, found {}", pos_name(last),
                                      quoted_char(cur.text(), cur.index())));
  }
  // A written operator wins, so ">=1.*" stays GreaterEq. Without one, "1.2.*" becomes Wildcard and
  // "1.2" becomes Caret.
  c.op = op ? *op : (wildcard ? Op::Wildcard : Op::Caret);
  return c;
}

bool is_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Without leading zeros the longer number is the greater one, and equal lengths compare like text:
// "9" comes before "10". No conversion is done, so identifiers of any length work.
int compare_numeric_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

tl::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
  Cursor cur(text);
  Version v;
  auto major = cur.number(Pos::Major);
  if (!major) return tl::unexpected(major.error());
  v.major = *major;
  Pos last = Pos::Major;
  for (Pos pos : {Pos::Minor, Pos::Patch}) {
    // All three numbers are required, and spaces are not skipped: "1.2" ends with an unexpected
    // end while parsing the patch version number.
    if (cur.done()) return tl::unexpected(unexpected_end(pos));
    if (cur.peek() != '.') return tl::unexpected(unexpected_char_after(text, cur.index(), last));
    cur.bump();
    auto n = cur.number(pos);
    if (!n) return tl::unexpected(n.error());
    (pos == Pos::Minor ? v.minor : v.patch) = *n;
    last = pos;
  }
  // The pre-release has to be tried before the build metadata. In "1.0.0+a-b" the next character
  // is '+', so the hyphen becomes part of the build text and `pre` stays empty.
  if (cur.peek() == '-') {
    cur.bump();
    auto pre = cur.identifiers(Pos::Pre);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = std::move(*pre);
    last = Pos::Pre;
  }
  if (cur.peek() == '+') {
    cur.bump();
    auto build = cur.identifiers(Pos::Build);
    if (!build) return tl::unexpected(build.error());
    v.build = std::move(*build);
    last = Pos::Build;
  }
  if (!cur.done()) return tl::unexpected(unexpected_char_after(text, cur.index(), last));
  return v;
}

// Prints a normal form, not the original text: "1.2" comes back as "^1.2", and "1.x.x" as "1.*".
std::string Comparator::to_string() const {
  std::string out(op_text(op));
  out += fmt::format("{}", major);
  if (minor) {
    out += fmt::format(".{}", *minor);
    if (patch) {
      out += fmt::format(".{}", *patch);
      if (!pre.empty()) out += "-" + pre;
    } else if (op == Op::Wildcard) {
      out += ".*";
    }
  } else if (op == Op::Wildcard) {
    out += ".*";
  }
  return out;
}

tl::expected<VersionReq, std::string> parse_version_req(std::string_view text) {
  Cursor cur(text);
  cur.skip_spaces();
  VersionReq req;
  if (is_wildcard(cur.peek())) {
    std::size_t at = cur.index();
    cur.bump();
    cur.skip_spaces();
    // A lone "*", with or without spaces around it, is a requirement with an empty comparator
    // list.
    if (cur.done()) return req;
    if (cur.peek() == ',') {
      return tl::unexpected(fmt::format(
          "wildcard req ({}) must be the only comparator in the version req", text[at]));
    }
    return tl::unexpected(std::string("unexpected character after wildcard in version req"));
  }
  for (;;) {
    // Empty input also gets here and fails for want of a major number. So does the text after a
    // trailing comma, as in "1.2,".
    auto c = parse_comparator(cur);
    if (!c) return tl::unexpected(c.error());
    req.comparators.push_back(std::move(*c));
    if (cur.done()) break;
    cur.bump();  // the comma
    cur.skip_spaces();
    if (is_wildcard(cur.peek())) {
      return tl::unexpected(fmt::format(
          "wildcard req ({}) must be the only comparator in the version req", cur.peek()));
    }
    // Tested after a comma, when one more comparator is due: 32 are accepted, a 33rd is refused
    // before it is parsed.
    if (req.comparators.size() >= 32) {
      return tl::unexpected(std::string("excessive number of version comparators"));
    }
  }
  return req;
}

int compare_prerelease(std::string_view a, std::string_view b) noexcept {
  if (a == b) return 0;
  // No pre-release means the release itself, which ranks above its pre-releases. Both texts being
  // empty was already settled as equal.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (;;) {
    std::size_t da = a.find('.');
    std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    // Numeric identifiers compare by value and rank below the others, which compare byte by byte:
    // rc.9 < rc.10 < rc.x, and "RC" < "rc".
    bool na = is_all_digits(ia), nb = is_all_digits(ib);
    int c;
    if (na && nb)
      c = compare_numeric_text(ia, ib);
    else if (na)
      c = -1;
    else if (nb)
      c = 1;
    else
      c = ia < ib ? -1 : (ia > ib ? 1 : 0);
    if (c != 0) return c;
    bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // With all shared identifiers equal, the text that has more of them is greater: "rc" < "rc.1".
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace tarn::policy::semver
