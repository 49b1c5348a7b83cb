/*
 * Turns YAML text into a tree of shared nodes by way of libyaml's events, and decides separately
 * which type a scalar's text stands for. The builder holds one current event and pulls the next on
 * demand, recursing into sequences and mappings and stopping at the first error. Finished nodes
 * with an anchor go into a table, and an alias returns the same node pointer from it. Sizes are
 * summed on the way up, so that an alias can be charged for all that it stands for. Scalars stay
 * text in the tree until resolve_scalar is called on a node.
 */
#include "schema/yaml_document.h"

#include <locale.h>
#include <stdlib.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

namespace tarn::policy::yaml {
namespace {

// The root is at depth 0, so a node at depth 128 is still read and one at 129 is an error. This
// bounds the recursion of node() and with it the stack.
constexpr std::size_t kMaxDepth = 128;
// Aliases share nodes, but the reader copies a node for every alias of it: a small text whose
// aliases repeat large nodes would become a huge policy. This many nodes in all may come from
// aliases, far more than a hand-written file uses.
constexpr std::size_t kMaxAliasNodes = 100000;
// Few nodes can still be many bytes: an alias of a long path, repeated, is copied in full each
// time. Aliases may stand for this many scalar bytes in all.
constexpr std::size_t kMaxAliasBytes = 1024 * 1024;
// Each node costs a few hundred bytes as a tree: a policy file of tiny items would cost far more
// as a tree than as text. A hand-written policy of thousands of rules has tens of thousands.
constexpr std::size_t kMaxNodes = 200000;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// libyaml counts lines and columns from zero, while marks count from one.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// Owns the libyaml parser and deletes it only if its initialisation succeeded. Copying is barred
// because two handles would free the same buffers.
class ParserHandle {
 public:
  ParserHandle() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~ParserHandle() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns the event being looked at. It is deleted only after set_live(), which must follow a
// successful parse. After reset(), pointers taken from the event, such as anchors and scalar
// values, are dangling.
class EventHandle {
 public:
  EventHandle() = default;
  ~EventHandle() { reset(); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  yaml_event_t* get() { return &event_; }
  void set_live() { live_ = true; }
  void reset() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view text) : text_(text) {}

  // Expects stream start, document start, one root node, document end and stream end, in that
  // order. A text without a document succeeds with a null pointer, so callers must check for null
  // as well as for an error. Call it once per builder, as the parser's input can be set only once.
  tl::expected<NodePtr, SyntaxError> build() {
    if (!parser_.ok()) return tl::unexpected(SyntaxError{"cannot initialise the YAML parser", {}});
    yaml_parser_set_input_string(
        parser_.get(), reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    if (!next()) return tl::unexpected(error_);
    if (event_.get()->type != YAML_STREAM_START_EVENT) return unexpected_event();
    if (!next()) return tl::unexpected(error_);
    if (event_.get()->type == YAML_STREAM_END_EVENT) return NodePtr{};
    if (event_.get()->type != YAML_DOCUMENT_START_EVENT) return unexpected_event();
    if (!next()) return tl::unexpected(error_);
    auto root = node(0);
    if (!root) return root;
    if (!next()) return tl::unexpected(error_);
    if (event_.get()->type != YAML_DOCUMENT_END_EVENT) return unexpected_event();
    // Reads on past the first document, so that a second one, or a syntax error after the first,
    // fails the whole text instead of being dropped unnoticed.
    if (!next()) return tl::unexpected(error_);
    if (event_.get()->type == YAML_DOCUMENT_START_EVENT) {
      return tl::unexpected(
          SyntaxError{"deserializing from YAML containing more than one document is not supported",
                      to_mark(event_.get()->start_mark)});
    }
    if (event_.get()->type != YAML_STREAM_END_EVENT) return unexpected_event();
    return root;
  }

 private:
  // The line and column (in characters, as libyaml counts them) of a byte offset of the text.
  Mark mark_at(std::size_t offset) const {
    // substr throws when its start is past the end, and the clamp also keeps the prefix within the
    // text.
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t line_start = before.rfind('\n');
    const std::string_view line =
        line_start == std::string_view::npos ? before : before.substr(line_start + 1);
    std::size_t column = 0;
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    return Mark{static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
                column + 1};
  }

  // Reads the next event into event_; false with error_ set on a syntax error.
  bool next() {
    // Frees the previous event first, so whatever is needed from it must have been copied before
    // this call.
    event_.reset();
    if (!yaml_parser_parse(parser_.get(), event_.get())) {
      const yaml_parser_t& p = *parser_.get();
      std::string message = p.problem ? p.problem : "unknown YAML error";
      if (p.context) message = fmt::format("{} {}", message, p.context);
      // The reader (bad UTF-8, say) gives only the byte offset of its problem, not a mark.
      const Mark at =
          p.error == YAML_READER_ERROR ? mark_at(p.problem_offset) : to_mark(p.problem_mark);
      error_ = SyntaxError{std::move(message), at};
      return false;
    }
    event_.set_live();
    return true;
  }

  tl::unexpected<SyntaxError> unexpected_event() {
    return tl::unexpected(SyntaxError{"unexpected YAML event", to_mark(event_.get()->start_mark)});
  }

  void remember_anchor(const yaml_char_t* anchor, const NodePtr& node) {
    // An anchor name used again replaces the earlier entry. Later aliases get the new node, while
    // those already resolved keep the old one.
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = node;
  }

  static std::string tag_of(const yaml_char_t* tag) {
    return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
  }

  // Builds the node that starts at the current event; on return the current event is its last.
  tl::expected<NodePtr, SyntaxError> node(std::size_t depth) {
    if (depth > kMaxDepth) {
      return tl::unexpected(
          SyntaxError{"recursion limit exceeded", to_mark(event_.get()->start_mark)});
    }
    // Aliases create no node and are not counted here; they are charged against their own two
    // limits below.
    if (event_.get()->type != YAML_ALIAS_EVENT && ++nodes_ > kMaxNodes) {
      return tl::unexpected(
          SyntaxError{fmt::format("more than {} nodes in the document", kMaxNodes),
                      to_mark(event_.get()->start_mark)});
    }
    // This refers to the storage that next() overwrites. The sequence and mapping cases therefore
    // copy the mark, tag and anchor before their loops and do not use it afterwards.
    yaml_event_t& ev = *event_.get();
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return tl::unexpected(
              SyntaxError{fmt::format("unknown anchor {}", name), to_mark(ev.start_mark)});
        }
        // The stored sizes already include what aliases inside the target stand for, so aliases of
        // aliases are charged in full. With a target of 40,000 nodes, two aliases pass and the
        // third fails, at 120,000.
        alias_nodes_ += it->second->expanded_size;
        alias_bytes_ += it->second->expanded_bytes;
        if (alias_nodes_ > kMaxAliasNodes || alias_bytes_ > kMaxAliasBytes) {
          return tl::unexpected(SyntaxError{"repetition limit exceeded", to_mark(ev.start_mark)});
        }
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Scalar;
        n->mark = to_mark(ev.start_mark);
        n->tag = tag_of(ev.data.scalar.tag);
        // The length is passed explicitly because a scalar may contain a NUL byte, for example
        // from the escape "\0" in double quotes.
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n->expanded_bytes = n->value.size();
        // Records whether the scalar was unquoted, which resolve_scalar needs to tell true from
        // "true".
        n->plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        remember_anchor(ev.data.scalar.anchor, n);
        return NodePtr(n);
      }
      case YAML_SEQUENCE_START_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Sequence;
        n->mark = to_mark(ev.start_mark);
        n->tag = tag_of(ev.data.sequence_start.tag);
        std::string anchor = ev.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(ev.data.sequence_start.anchor)
                                 : "";
        for (;;) {
          if (!next()) return tl::unexpected(error_);
          // A nested node() call leaves the child's last event current, so an end event seen here
          // belongs to this sequence and not to an inner one.
          if (event_.get()->type == YAML_SEQUENCE_END_EVENT) break;
          auto item = node(depth + 1);
          if (!item) return item;
          n->expanded_size += (*item)->expanded_size;
          n->expanded_bytes += (*item)->expanded_bytes;
          n->items.push_back(std::move(*item));
        }
        // The anchor is entered only once the sequence is complete. An alias to it from inside
        // finds no entry, or an earlier node of that name, so the tree cannot contain a cycle and
        // the sizes charged to aliases are final.
        if (!anchor.empty()) anchors_[anchor] = n;
        return NodePtr(n);
      }
      case YAML_MAPPING_START_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Mapping;
        n->mark = to_mark(ev.start_mark);
        n->tag = tag_of(ev.data.mapping_start.tag);
        std::string anchor = ev.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(ev.data.mapping_start.anchor)
                                 : "";
        for (;;) {
          if (!next()) return tl::unexpected(error_);
          if (event_.get()->type == YAML_MAPPING_END_EVENT) break;
          // A key may be any kind of node, and libyaml supplies an empty scalar for a missing key
          // or value, so events come in pairs. Entries keep the order of the text, and duplicate
          // keys are kept too, not rejected here.
          auto key = node(depth + 1);
          if (!key) return key;
          if (!next()) return tl::unexpected(error_);
          auto value = node(depth + 1);
          if (!value) return value;
          n->expanded_size += (*key)->expanded_size + (*value)->expanded_size;
          n->expanded_bytes += (*key)->expanded_bytes + (*value)->expanded_bytes;
          n->entries.emplace_back(std::move(*key), std::move(*value));
        }
        // Entered after the loop for the same reason as with sequences: no alias can reach an
        // unfinished mapping.
        if (!anchor.empty()) anchors_[anchor] = n;
        return NodePtr(n);
      }
      default:
        return unexpected_event();
    }
  }

  std::string_view text_;
  std::size_t nodes_ = 0;
  ParserHandle parser_;
  EventHandle event_;
  SyntaxError error_;
  std::unordered_map<std::string, NodePtr> anchors_;
  // Nodes that aliases stand for; every expanded size stays below this plus the text's nodes.
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;  // scalar bytes that aliases stand for
};

// An empty string is no number, which is what rejects a lone "+" or "-" in resolve_int. The cast
// is needed because isxdigit is undefined for negative char values.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Expects digits already checked by is_digits for the same base. A number too large still returns
// true, with overflow set and the magnitude untouched, so it stays an integer and is not tried as
// a float.
bool parse_magnitude(std::string_view digits, int base, ResolvedScalar& out) {
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step compares 1844674407370955161 with an equal limit and
    // passes; with a final 6 the limit is one lower and it overflows.
    if (value > (UINT64_MAX - d) / static_cast<unsigned>(base)) {
      out.overflow = true;
      return true;
    }
    value = value * static_cast<unsigned>(base) + d;
  }
  out.magnitude = value;
  return true;
}

// Prefixed forms take no sign: "0x1F" is 31 and "0o17" is 15, but "-0x1F" is not an integer. A
// leading zero alone does not mean octal, so "010" is ten. The sign is kept apart from the
// magnitude, which can then use all 64 bits.
bool resolve_int(std::string_view v, ResolvedScalar& out) {
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    int base = v[1] == 'x' ? 16 : 8;
    std::string_view digits = v.substr(2);
    if (!is_digits(digits, base)) return false;
    return parse_magnitude(digits, base, out);
  }
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    out.negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!is_digits(digits, 10)) return false;
  return parse_magnitude(digits, 10, out);
}

// The "C" locale for reading numbers: the process locale may use another decimal point.
locale_t c_numeric_locale() {
  // Created once, on first use, and kept for the life of the process. It is null if newlocale
  // fails, and resolve_float then falls back to plain strtod.
  static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return locale;
}

bool resolve_float(std::string_view v, ResolvedScalar& out) {
  std::string_view body = v;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.real = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compares the whole text and not the body, so a signed form such as "-.nan" is not a number.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    out.real = std::nan("");
    return true;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // The form is checked by hand because strtod also accepts hexadecimal, "infinity" and trailing
  // text. Here "1." and ".5" pass, while "." and "1e" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  // strtod needs a terminated string, which a view does not promise. The copy includes the sign.
  const std::string text(v);
  const locale_t c_locale = c_numeric_locale();
  out.real =
      c_locale ? ::strtod_l(text.c_str(), nullptr, c_locale) : std::strtod(text.c_str(), nullptr);
  return true;
}

}  // namespace

// The text has to live only for this call, as the nodes hold their own copies of scalar values and
// tags.
tl::expected<NodePtr, SyntaxError> parse_document(std::string_view text) {
  return DocumentBuilder(text).build();
}

// Quoted scalars and those tagged as strings keep the default type, as does plain text that
// matches no form below, such as "yes". Integers are tried before floats because the float form
// accepts bare digits too, so "42" would otherwise become a float. Each attempt fills its own
// result, so a sign recorded by a failed integer attempt does not leak into the outcome.
ResolvedScalar resolve_scalar(const Node& node) {
  ResolvedScalar out;
  if (!node.plain || node.tag == kStrTag) return out;
  const std::string& v = node.value;
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") {
    out.type = ScalarType::Null;
  } else if (v == "true" || v == "True" || v == "TRUE") {
    out.type = ScalarType::Bool;
    out.boolean = true;
  } else if (v == "false" || v == "False" || v == "FALSE") {
    out.type = ScalarType::Bool;
  } else if (ResolvedScalar r; resolve_int(v, r)) {
    out = r;
    out.type = ScalarType::Int;
  } else if (ResolvedScalar f; resolve_float(v, f)) {
    out = f;
    out.type = ScalarType::Float;
  }
  return out;
}

}  // namespace tarn::policy::yaml
