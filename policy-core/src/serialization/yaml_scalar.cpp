#include "serialization/yaml_scalar.h"

#include <vector>

#include <fmt/format.h>

#include "schema/yaml_document.h"
#include "serialization/utf8.h"

namespace tarn::policy::serialization {
namespace {

enum class YamlScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal };

constexpr std::string_view kInvalidUtf8 = "string is not valid UTF-8";

// Characters written as they are. Everything else (control characters, tab, DEL, the C1 range,
// the byte-order mark, and NEL, LS and PS, which a YAML 1.1 reader takes as line breaks) needs
// an escape and so double quotes.
bool is_plain_printable(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c < 0xA0) return false;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

bool is_indicator(char c) {
  return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

// Decodes `text`; false when it is not valid UTF-8.
bool decode(std::string_view text, std::vector<char32_t>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_utf8(text, pos);
    if (!c) return false;
    out.push_back(*c);
  }
  return true;
}

bool reads_back_as_string(std::string_view text) {
  yaml::Node node;
  node.kind = yaml::Node::Kind::Scalar;
  node.plain = true;
  node.value = std::string(text);
  return yaml::resolve_scalar(node).type == yaml::ScalarType::String;
}

// Single-line text that a YAML reader takes plain, in block context, as this very string.
bool plain_allowed(std::string_view text, const std::vector<char32_t>& chars) {
  if (text.empty()) return false;
  for (char32_t c : chars) {
    if (!is_plain_printable(c)) return false;
  }
  if (text.front() == ' ' || text.back() == ' ') return false;
  if (is_indicator(text.front())) {
    // "-", "?" and ":" may start a plain scalar when a non-space follows.
    const bool may_lead = text.front() == '-' || text.front() == '?' || text.front() == ':';
    if (!may_lead || text.size() == 1 || text[1] == ' ') return false;
  }
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (text.find(": ") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos) return false;
  if (text.back() == ':') return false;
  return true;
}

bool single_quotes_allowed(const std::vector<char32_t>& chars) {
  for (char32_t c : chars) {
    if (!is_plain_printable(c)) return false;
  }
  return true;
}

// A literal block keeps every line as written, so it takes text whose lines hold only printable
// characters and no trailing spaces (a line of spaces alone would be read as indentation), and
// whose first non-empty line does not start with a space (the reader would take it for the
// block's indentation).
bool literal_allowed(std::string_view text, const std::vector<char32_t>& chars) {
  for (char32_t c : chars) {
    if (c != '\n' && !is_plain_printable(c)) return false;
  }
  const std::size_t content_end = text.find_last_not_of('\n');
  if (content_end == std::string_view::npos) return false;
  std::string_view content = text.substr(0, content_end + 1);
  bool seen_content = false;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty()) {
      if (line.back() == ' ') return false;
      if (!seen_content && line.front() == ' ') return false;
      seen_content = true;
    }
    start = end + 1;
  }
  return true;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = *next_utf8(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (is_plain_printable(c)) {
      out += text.substr(start, pos - start);
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

// "|", "|-" or "|+" by the number of final line breaks, then the lines; empty lines carry no
// indentation.
std::string literal(std::string_view text, std::size_t indent) {
  const std::size_t content_end = text.find_last_not_of('\n') + 1;
  const std::size_t final_breaks = text.size() - content_end;
  std::string out = final_breaks == 0 ? "|-" : final_breaks == 1 ? "|" : "|+";
  const std::string margin(indent, ' ');
  std::string_view content = text.substr(0, content_end);
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    out += '\n';
    if (!line.empty()) {
      out += margin;
      out += line;
    }
    start = end + 1;
  }
  // With "|+" every break after the first is an empty line of the text.
  for (std::size_t i = 1; i < final_breaks; ++i) out += '\n';
  return out;
}

YamlScalarStyle choose(std::string_view text, const std::vector<char32_t>& chars,
                       YamlScalarPlace place) {
  if (text.find('\n') != std::string_view::npos) {
    if (place == YamlScalarPlace::Value && literal_allowed(text, chars)) {
      return YamlScalarStyle::Literal;
    }
    return YamlScalarStyle::DoubleQuoted;
  }
  if (!reads_back_as_string(text)) {
    return single_quotes_allowed(chars) ? YamlScalarStyle::SingleQuoted
                                        : YamlScalarStyle::DoubleQuoted;
  }
  if (plain_allowed(text, chars)) return YamlScalarStyle::Plain;
  return single_quotes_allowed(chars) ? YamlScalarStyle::SingleQuoted
                                      : YamlScalarStyle::DoubleQuoted;
}

}  // namespace

tl::expected<std::string, std::string> render_yaml_scalar(std::string_view text,
                                                          YamlScalarPlace place,
                                                          std::size_t indent) {
  std::vector<char32_t> chars;
  if (!decode(text, chars)) return tl::unexpected(std::string(kInvalidUtf8));
  switch (choose(text, chars, place)) {
    case YamlScalarStyle::Plain:
      return std::string(text);
    case YamlScalarStyle::SingleQuoted:
      return single_quoted(text);
    case YamlScalarStyle::DoubleQuoted:
      return double_quoted(text);
    case YamlScalarStyle::Literal:
      return literal(text, indent);
  }
  return double_quoted(text);
}

}  // namespace tarn::policy::serialization
