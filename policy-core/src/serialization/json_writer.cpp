/*
 * Prints a Value tree as JSON by walking it depth first and appending each token to the caller's
 * string. Mapping keys and string values both go through append_json_string, the one source of
 * errors, and an error passes up through the recursion unchanged and ends the walk. The two
 * layouts share this walk and differ only in the line breaks and in the space after a key's colon.
 */
#include "serialization/json_writer.h"

#include "text/json_escape.h"

#include <fmt/format.h>

#include "serialization/utf8.h"

namespace tarn::policy::serialization {
namespace {

class JsonWriter {
 public:
  JsonWriter(JsonLayout layout, std::string& out)
      : pretty_(layout == JsonLayout::Pretty), out_(out) {}

  // `level` is the depth of the line on which `v` starts: members go one deeper and the closing
  // bracket returns to `level`. In the pretty layout a sequence holding 1 at level 0 gives "[", a
  // break, two spaces, "1", a break and "]".
  tl::expected<void, std::string> write(const Value& v, std::size_t level) {
    switch (v.kind) {
      case Value::Kind::String:
        return append_json_string(v.text, out_);
      case Value::Kind::Unsigned:
        out_ += fmt::format("{}", v.unsigned_number);
        return {};
      case Value::Kind::Signed:
        out_ += fmt::format("{}", v.signed_number);
        return {};
      case Value::Kind::Sequence:
        // Without this case the pretty layout would put a line break between the two brackets.
        if (v.items.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i > 0) out_ += ',';
          newline(level + 1);
          if (auto r = write(v.items[i], level + 1); !r) return r;
        }
        newline(level);
        out_ += ']';
        return {};
      case Value::Kind::Mapping:
        if (v.entries.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        for (std::size_t i = 0; i < v.entries.size(); ++i) {
          if (i > 0) out_ += ',';
          newline(level + 1);
          if (auto r = append_json_string(v.entries[i].key, out_); !r) return r;
          out_ += pretty_ ? ": " : ":";
          if (auto r = write(v.entries[i].value, level + 1); !r) return r;
        }
        newline(level);
        out_ += '}';
        return {};
    }
    return {};
  }

 private:
  void newline(std::size_t level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * level, ' ');
  }

  bool pretty_;
  std::string& out_;
};

}  // namespace

tl::expected<void, std::string> write_json(const Value& value, JsonLayout layout,
                                           std::string& out) {
  return JsonWriter(layout, out).write(value, 0);
}

tl::expected<void, std::string> append_json_string(std::string_view text, std::string& out) {
  // Checked before the opening quote, so a refused string adds nothing to `out`.
  if (!is_valid_utf8(text)) return tl::unexpected(std::string("string is not valid UTF-8"));
  out += '"';
  text::append_json_escaped(out, text);
  out += '"';
  return {};
}

}  // namespace tarn::policy::serialization
