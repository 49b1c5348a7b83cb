/*
 * Prints a Value tree as block YAML into one buffer. The root goes to inline_value, mapping or
 * sequence; the latter two call each other down the tree, and each scalar or empty collection ends
 * in inline_value. When a string cannot be rendered, fail stores the message and returns false,
 * and every caller must pass that false up so that write can return the message. A writer serves
 * one document, since write moves the buffer out.
 */
#include "serialization/yaml_writer.h"

#include <fmt/format.h>

#include "serialization/yaml_scalar.h"

namespace tarn::policy::serialization {
namespace {

// A YAML reader takes a key on one line as an implicit key only up to 1024 characters; longer
// keys are written in the explicit "? key" form.
constexpr std::size_t kMaxImplicitKey = 1000;

bool is_scalar(const Value& v) {
  return v.kind != Value::Kind::Sequence && v.kind != Value::Kind::Mapping;
}

// These need the inline forms [] and {}: in block style nothing would follow the key or dash, and
// YAML reads that as null.
bool is_empty_collection(const Value& v) {
  return (v.kind == Value::Kind::Sequence && v.items.empty()) ||
         (v.kind == Value::Kind::Mapping && v.entries.empty());
}

class YamlWriter {
 public:
  tl::expected<std::string, std::string> write(const Value& root) {
    if (is_scalar(root) || is_empty_collection(root)) {
      if (!inline_value(root, 2)) return tl::unexpected(error_);
      out_ += '\n';
    } else if (root.kind == Value::Kind::Mapping) {
      if (!mapping(root, 0, false)) return tl::unexpected(error_);
    } else if (!sequence(root, 0)) {
      return tl::unexpected(error_);
    }
    return std::move(out_);
  }

 private:
  void indent(std::size_t n) { out_.append(n, ' '); }

  // A scalar or an empty collection, on the current line.
  bool inline_value(const Value& v, std::size_t content_indent) {
    switch (v.kind) {
      case Value::Kind::String: {
        // The indent matters when a multi-line string becomes a literal block, whose lines must
        // stand deeper than the key or dash that holds it.
        auto text = render_yaml_scalar(v.text, YamlScalarPlace::Value, content_indent);
        if (!text) return fail(text.error());
        out_ += *text;
        return true;
      }
      case Value::Kind::Unsigned:
        out_ += fmt::format("{}", v.unsigned_number);
        return true;
      case Value::Kind::Signed:
        out_ += fmt::format("{}", v.signed_number);
        return true;
      case Value::Kind::Sequence:
        out_ += "[]";
        return true;
      case Value::Kind::Mapping:
        out_ += "{}";
        return true;
    }
    return true;
  }

  // The entries of a mapping at `level`; with `first_inline` the first entry continues a line
  // that already holds a sequence item's "- ".
  bool mapping(const Value& v, std::size_t level, bool first_inline) {
    bool first = true;
    for (const auto& [key, value] : v.entries) {
      // For an item of a top-level sequence `level` is 2: the first key already stands in that
      // column after "- ", and the later keys are indented to line up with it.
      if (!(first && first_inline)) indent(level);
      first = false;
      auto key_text = render_yaml_scalar(key, YamlScalarPlace::Key, level + 2);
      if (!key_text) return fail(key_text.error());
      // The size is in bytes and includes quotes and escapes, so it is never below the number of
      // characters. A key of 400 three-byte characters has 1200 bytes and takes the explicit form
      // although it is under the limit in characters.
      if (key_text->size() > kMaxImplicitKey) {
        if (!explicit_entry(*key_text, value, level)) return false;
        continue;
      }
      out_ += *key_text;
      out_ += ':';
      if (!entry_value(value, level)) return false;
    }
    return true;
  }

  // What follows "key:" at `level`.
  bool entry_value(const Value& value, std::size_t level) {
    if (is_scalar(value) || is_empty_collection(value)) {
      out_ += ' ';
      if (!inline_value(value, level + 2)) return false;
      out_ += '\n';
      return true;
    }
    out_ += '\n';
    // A sequence under a key stands at the key's own indentation.
    if (value.kind == Value::Kind::Sequence) return sequence(value, level);
    // A nested mapping has to go deeper, since keys at the same level would read as siblings of
    // this key.
    return mapping(value, level + 2, false);
  }

  // The caller has already indented the "?"; the ":" must stand in the same column to be read as
  // its value.
  bool explicit_entry(const std::string& key_text, const Value& value, std::size_t level) {
    out_ += "? ";
    out_ += key_text;
    out_ += '\n';
    indent(level);
    out_ += ':';
    // Only the inline case is shared with entry_value, which would put a sequence at `level`
    // itself instead of two spaces deeper.
    if (is_scalar(value) || is_empty_collection(value)) return entry_value(value, level);
    out_ += '\n';
    if (value.kind == Value::Kind::Sequence) return sequence(value, level + 2);
    return mapping(value, level + 2, false);
  }

  bool sequence(const Value& v, std::size_t level) {
    for (const Value& item : v.items) {
      indent(level);
      out_ += '-';
      if (is_scalar(item) || is_empty_collection(item)) {
        out_ += ' ';
        if (!inline_value(item, level + 2)) return false;
        out_ += '\n';
      } else if (item.kind == Value::Kind::Mapping) {
        out_ += ' ';
        if (!mapping(item, level + 2, true)) return false;
      } else {
        // The dash stays alone on its line and the inner items follow two spaces deeper: a
        // sequence holding the sequence of 1 gives "-" and then "  - 1".
        out_ += '\n';
        if (!sequence(item, level + 2)) return false;
      }
    }
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

tl::expected<std::string, std::string> write_yaml(const Value& value) {
  return YamlWriter().write(value);
}

}  // namespace tarn::policy::serialization
