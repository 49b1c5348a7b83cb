#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json_document.h"

namespace tarn::policy::json {

// What a value is, in the words of the readers' invalid-type and invalid-value errors.
std::string describe(const Node& n);

// Reads JSON records by the rules that the registry's answers, the store's index and the stored
// account share: keys that a record does not list are skipped, a listed key given twice is an
// error, a value of the wrong type is an error, and every error ends with the position of the
// value it is about (" at line L column C"). The first error is kept; each step returns false
// once it is set.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  // The document's one value; nothing when it does not parse.
  std::optional<Node> parse();

  // Looks up the listed keys of an object: `out[i]` is the member named `keys[i]`, or null.
  bool members(const Node& n, std::string_view record, std::span<const std::string_view> keys,
               std::span<const Node*> out);
  // A required member: "missing field `{}`" at the end of the record when absent.
  bool require(const Node& record, const Node* value, std::string_view key);

  bool read(const Node& v, std::string& out);
  bool read(const Node& v, bool& out);
  bool read(const Node& v, std::uint64_t& out);
  bool read(const Node& v, std::uint32_t& out);
  bool read(const Node& v, std::vector<std::string>& out);
  // An object of strings; a repeated member replaces the earlier one.
  bool read(const Node& v, std::unordered_map<std::string, std::string>& out);
  // Absent and null both read as nothing.
  bool read_optional(const Node* v, std::optional<std::string>& out);
  bool read_optional(const Node* v, std::optional<std::vector<std::string>>& out);

  bool fail(const Node& at, std::string message) { return fail_at(at.end, std::move(message)); }
  bool fail_at(std::size_t end, std::string message);
  bool invalid_type(const Node& at, std::string_view expected);

  const std::string& error() const noexcept { return error_; }

 private:
  std::string_view text_;
  std::string error_;
};

}  // namespace tarn::policy::json
