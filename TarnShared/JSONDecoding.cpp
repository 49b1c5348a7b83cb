/*
 * Turns JSON text into typed values, or into an error value that says what failed and at which
 * path of keys. A parsed document is wrapped by JSONObjectReader::of, whose typed methods fetch a
 * member through required or present and then test its type. Nested objects get readers of their
 * own with a longer path, so an error deep inside still names its full position. Readers only
 * point into the parsed document, which must outlive them and stay unchanged while they are used.
 */
#include "TarnShared/JSONDecoding.h"

#include <cmath>

#include <fmt/format.h>

namespace tarn {

std::string_view decodingErrorKindName(DecodingError::Kind kind) noexcept {
  switch (kind) {
    case DecodingError::Kind::typeMismatch:
      return "typeMismatch";
    case DecodingError::Kind::keyNotFound:
      return "keyNotFound";
    case DecodingError::Kind::valueNotFound:
      return "valueNotFound";
    case DecodingError::Kind::dataCorrupted:
      return "dataCorrupted";
    case DecodingError::Kind::invalidJSON:
      return "invalidJSON";
  }
  return "dataCorrupted";
}

// The path is joined with dots, as in "typeMismatch at file.path: Expected to decode String but
// found a number instead." An error at the top level has no path and drops the "at" part.
std::string DecodingError::text() const {
  if (codingPath.empty()) {
    return fmt::format("{}: {}", decodingErrorKindName(kind), debugDescription);
  }
  return fmt::format("{} at {}: {}", decodingErrorKindName(kind), fmt::join(codingPath, "."),
                     debugDescription);
}

std::string jsonTypeDescription(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "a dictionary";
    // Signed, unsigned and floating-point values are separate types in the library, and all three
    // are described here as a number.
    default:
      return "a number";
  }
}

// With exceptions turned off, the parser returns a discarded value on bad input, which becomes the
// error here. Empty text and trailing characters after the document fail the same way.
Decoded<nlohmann::json> parseJSONDocument(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return tl::unexpected(
        DecodingError{DecodingError::Kind::invalidJSON, {}, "The given data was not valid JSON."});
  }
  return j;
}

// The reader keeps the address of the value, not a copy, so a temporary must not be passed. The
// later lookups rely on the object test made here.
Decoded<JSONObjectReader> JSONObjectReader::of(const nlohmann::json& value,
                                               std::vector<std::string> path) {
  if (!value.is_object()) {
    return tl::unexpected(DecodingError{DecodingError::Kind::typeMismatch, std::move(path),
                                        "Expected to decode Dictionary<String, Any> but found " +
                                            jsonTypeDescription(value) + " instead."});
  }
  return JSONObjectReader(value, std::move(path));
}

// Works on a copy, so the reader's own path stays that of its object.
std::vector<std::string> JSONObjectReader::pathTo(std::string_view key) const {
  auto p = path_;
  p.emplace_back(key);
  return p;
}

DecodingError JSONObjectReader::error(DecodingError::Kind kind, std::string_view key,
                                      std::string description) const {
  return DecodingError{kind, pathTo(key), std::move(description)};
}

// Missing and null look the same to the caller. The returned pointer leads into the document and
// is valid only as long as it is.
const nlohmann::json* JSONObjectReader::present(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing key is reported at the object that lacks it, a null at the key itself. For "path"
// inside "file" the paths are "file" and "file.path".
Decoded<const nlohmann::json*> JSONObjectReader::required(std::string_view key,
                                                          std::string_view type) const {
  auto it = value_->find(key);
  if (it == value_->end()) {
    return tl::unexpected(DecodingError{DecodingError::Kind::keyNotFound, path_,
                                        fmt::format("No value associated with key \"{}\".", key)});
  }
  if (it->is_null()) {
    return tl::unexpected(error(DecodingError::Kind::valueNotFound, key,
                                fmt::format("Expected {} value but found null instead.", type)));
  }
  return &*it;
}

namespace {

DecodingError mismatch(const JSONObjectReader& r, std::string_view key, std::string_view type,
                       const nlohmann::json& v) {
  return r.error(
      DecodingError::Kind::typeMismatch, key,
      fmt::format("Expected to decode {} but found {} instead.", type, jsonTypeDescription(v)));
}

}  // namespace

// Nothing is converted: the number 5 is a type mismatch, not the text "5".
Decoded<std::string> JSONObjectReader::string(std::string_view key) const {
  auto v = required(key, "String");
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_string()) return tl::unexpected(mismatch(*this, key, "String", **v));
  return (*v)->get<std::string>();
}

// Only a missing or null member gives the empty optional; a value of another type is still an
// error, so bad data does not pass as absent.
Decoded<std::optional<std::string>> JSONObjectReader::optionalString(std::string_view key) const {
  const nlohmann::json* v = present(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return tl::unexpected(mismatch(*this, key, "String", *v));
  return std::optional<std::string>(v->get<std::string>());
}

Decoded<bool> JSONObjectReader::boolean(std::string_view key) const {
  auto v = required(key, "Bool");
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_boolean()) return tl::unexpected(mismatch(*this, key, "Bool", **v));
  return (*v)->get<bool>();
}

// Integers are accepted as well, so 3 reads as 3.0, but whole numbers beyond 2^53 may lose their
// last digits.
Decoded<double> JSONObjectReader::number(std::string_view key) const {
  auto v = required(key, "Double");
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_number()) return tl::unexpected(mismatch(*this, key, "Double", **v));
  const double d = (*v)->get<double>();
  // 1e400 parses as infinity, which no writer could put back.
  if (!std::isfinite(d)) {
    return tl::unexpected(error(DecodingError::Kind::dataCorrupted, key,
                                "Parsed JSON number does not fit in Double."));
  }
  return d;
}

namespace {

// The first bad element fails the whole list, with its position as the last path part. For "args"
// holding ["ls", 5] inside "exec", the path is exec.args.Index 1 and the kind is typeMismatch; a
// null there would be valueNotFound.
Decoded<std::vector<std::string>> readStringList(const JSONObjectReader& r, std::string_view key,
                                                 const nlohmann::json& v) {
  if (!v.is_array()) return tl::unexpected(mismatch(r, key, "Array<String>", v));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      auto path = r.pathTo(key);
      path.push_back("Index " + std::to_string(i));
      return tl::unexpected(DecodingError{
          v[i].is_null() ? DecodingError::Kind::valueNotFound : DecodingError::Kind::typeMismatch,
          std::move(path),
          fmt::format("Expected to decode String but found {} instead.",
                      jsonTypeDescription(v[i]))});
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

}  // namespace

Decoded<std::vector<std::string>> JSONObjectReader::stringList(std::string_view key) const {
  auto v = required(key, "Array<String>");
  if (!v) return tl::unexpected(v.error());
  return readStringList(*this, key, **v);
}

// An empty array is a present list with no elements, distinct from the empty optional given for a
// missing or null member.
Decoded<std::optional<std::vector<std::string>>> JSONObjectReader::optionalStringList(
    std::string_view key) const {
  const nlohmann::json* v = present(key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  auto list = readStringList(*this, key, *v);
  if (!list) return tl::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// The path is extended before the type test, so a member that is not an object is reported under
// its own key.
Decoded<JSONObjectReader> JSONObjectReader::object(std::string_view key) const {
  auto v = required(key, "Dictionary<String, Any>");
  if (!v) return tl::unexpected(v.error());
  return JSONObjectReader::of(**v, pathTo(key));
}

// Only the listed names are counted, so an unknown extra key does no harm. With "file" and
// "network" listed, an object holding both counts two and fails, as does one holding neither.
Decoded<std::string> JSONObjectReader::singleCase(
    std::initializer_list<std::string_view> cases) const {
  std::optional<std::string> found;
  int count = 0;
  for (std::string_view c : cases) {
    // Tests for the key alone, so a null value still selects its case and the error arises when
    // that value is read.
    if (value_->contains(c)) {
      ++count;
      found = std::string(c);
    }
  }
  if (count != 1) {
    return tl::unexpected(
        DecodingError{DecodingError::Kind::typeMismatch, path_, std::string(kInvalidNumberOfKeys)});
  }
  return *found;
}

namespace detail {

// Called once fittingInteger has refused the value, to choose the error kind. For UInt16, 70000 is
// corrupt data, while 1.5 or a string is a type mismatch.
DecodingError integerError(const JSONObjectReader& reader, std::string_view key,
                           const nlohmann::json& v, std::string_view typeName) {
  // A whole number out of range is corrupt data, also past 2^64, where it reads as a double; a
  // fraction is a number of another type.
  const bool whole = v.is_number_integer() || v.is_number_unsigned() ||
                     (v.is_number_float() && std::isfinite(v.get<double>()) &&
                      v.get<double>() == std::floor(v.get<double>()));
  if (whole) {
    std::string text = v.dump();
    // dump would write a large double with an exponent. Below 1e21 the digits are spelled out
    // instead, so 2^64 appears as 18446744073709551616.
    if (v.is_number_float() && std::fabs(v.get<double>()) < 1e21) {
      text = fmt::format("{:.0f}", v.get<double>());
    }
    return reader.error(DecodingError::Kind::dataCorrupted, key,
                        fmt::format("Parsed JSON number <{}> does not fit in {}.", text, typeName));
  }
  return reader.error(
      DecodingError::Kind::typeMismatch, key,
      fmt::format("Expected to decode {} but found {} instead.", typeName, jsonTypeDescription(v)));
}

}  // namespace detail
}  // namespace tarn
