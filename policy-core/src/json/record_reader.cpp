/*
 * Turns a parsed JSON tree into typed C++ values and keeps one error for the whole read. parse()
 * gives the root node, members() maps a record's keys to pointers at their values, and require()
 * and the read overloads check those pointers and copy the values out. Every refusal ends in
 * fail_at, which returns false so that a caller can return its result directly. The pointers from
 * members() point into the caller's Node, which has to outlive them.
 */
#include "json/record_reader.h"

#include <limits>

#include <fmt/format.h>

#include "schema/reader_support.h"
#include "serialization/json_writer.h"

namespace tarn::policy::json {

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Signed:
      return fmt::format("integer `{}`", n.signed_number);
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_number);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", reader::float_text(n.real));
    case Node::Kind::String: {
      std::string out = "string ";
      // When the writer refuses the text, empty quotes are added so that the message still shows a
      // string.
      if (!serialization::append_json_string(n.text, out)) out += "\"\"";
      return out;
    }
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return {};
}

std::optional<Node> RecordReader::parse() {
  auto parsed = parse_json_document(text_);
  if (!parsed) {
    fail_at(parsed.error().end, parsed.error().message);
    return std::nullopt;
  }
  // `parsed` is an expected, not a Node, so without the move the whole tree would be copied.
  return std::move(*parsed);
}

bool RecordReader::fail_at(std::size_t end, std::string message) {
  // A stored error is never empty, because the position is added even to an empty message; empty()
  // therefore tells whether a failure was recorded.
  if (!error_.empty()) return false;
  const Position p = position_before(text_, end);
  error_ = fmt::format("{} at line {} column {}", message, p.line, p.column);
  return false;
}

bool RecordReader::invalid_type(const Node& at, std::string_view expected) {
  return fail(at, reader::invalid_type(describe(at), expected));
}

// `out` needs at least as many slots as `keys`, since a match at index i is written to out[i]
// without a bounds check.
bool RecordReader::members(const Node& n, std::string_view record,
                           std::span<const std::string_view> keys, std::span<const Node*> out) {
  if (n.kind != Node::Kind::Object) return invalid_type(n, fmt::format("struct {}", record));
  // Null means "not seen yet"; the repeat test below depends on it, also when the caller reuses
  // the array.
  std::fill(out.begin(), out.end(), nullptr);
  for (const Node::Member& member : n.members) {
    const std::size_t i = reader::field_index(keys, member.key);
    if (i == keys.size()) continue;
    // A member whose value is JSON null still leaves a non-null pointer here, so a listed key
    // given as null and then again as 1 is refused as a repeat.
    if (out[i] != nullptr) return fail_at(member.key_end, reader::duplicate_field(member.key));
    out[i] = &member.value;
  }
  return true;
}

bool RecordReader::require(const Node& record, const Node* value, std::string_view key) {
  if (value != nullptr) return true;
  return fail(record, reader::missing_field(key));
}

bool RecordReader::read(const Node& v, std::string& out) {
  if (v.kind != Node::Kind::String) return invalid_type(v, "a string");
  out = v.text;
  return true;
}

bool RecordReader::read(const Node& v, bool& out) {
  if (v.kind != Node::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return true;
}

bool RecordReader::read(const Node& v, std::uint64_t& out) {
  if (v.kind == Node::Kind::Unsigned) {
    out = v.unsigned_number;
    return true;
  }
  if (v.kind == Node::Kind::Signed) {
    // A non-negative number may come as Signed and is accepted; a negative one has the right type
    // but a bad value, hence the different error.
    if (v.signed_number >= 0) {
      out = static_cast<std::uint64_t>(v.signed_number);
      return true;
    }
    return fail(v, reader::invalid_value(describe(v), "u64"));
  }
  return invalid_type(v, "u64");
}

bool RecordReader::read(const Node& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // Tested before the u64 overload is called, so that the error for -1 names u32 and not u64.
  if (v.kind == Node::Kind::Signed && v.signed_number < 0) {
    return fail(v, reader::invalid_value(describe(v), "u32"));
  }
  if (v.kind != Node::Kind::Signed && v.kind != Node::Kind::Unsigned) {
    return invalid_type(v, "u32");
  }
  if (!read(v, wide)) return false;
  // 4294967295 still fits; 4294967296 is refused here instead of being cut to 0 by the cast.
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return fail(v, reader::invalid_value(describe(v), "u32"));
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool RecordReader::read(const Node& v, std::vector<std::string>& out) {
  if (v.kind != Node::Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const Node& item : v.items) {
    std::string text;
    // On a bad item `out` keeps the items read before it, so its content counts only when true is
    // returned.
    if (!read(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool RecordReader::read(const Node& v, std::unordered_map<std::string, std::string>& out) {
  if (v.kind != Node::Kind::Object) return invalid_type(v, "a map");
  out.clear();
  for (const Node::Member& member : v.members) {
    std::string text;
    if (!read(member.value, text)) return false;
    out.insert_or_assign(member.key, std::move(text));
  }
  return true;
}

bool RecordReader::read_optional(const Node* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->kind == Node::Kind::Null) return true;
  // emplace() runs before the read, so after a failure `out` holds an empty string rather than
  // nothing; callers must go by the returned value.
  return read(*v, out.emplace());
}

bool RecordReader::read_optional(const Node* v, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (v == nullptr || v->kind == Node::Kind::Null) return true;
  return read(*v, out.emplace());
}

}  // namespace tarn::policy::json
