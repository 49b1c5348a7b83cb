#pragma once

// Reading the cross-process JSON records: the failure is a value that says what went wrong
// (type mismatch, missing key, null value, corrupt data, not JSON) and where (the path of keys).
// Unknown keys are ignored; a missing or null optional member is absent.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tarn {

// The one text of a decoding failure that this layer owns.
inline constexpr std::string_view kInvalidNumberOfKeys =
    "Invalid number of keys found, expected one.";

struct DecodingError {
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted, invalidJSON };

  Kind kind = Kind::dataCorrupted;
  std::vector<std::string> codingPath;
  std::string debugDescription;

  // "<kind> at <a.b.c>: <description>", for logs.
  std::string text() const;
};

std::string_view decodingErrorKindName(DecodingError::Kind kind) noexcept;

template <typename T>
using Decoded = tl::expected<T, DecodingError>;

// Parses a whole document; invalid JSON (invalid UTF-8 included) is an invalidJSON error.
Decoded<nlohmann::json> parseJSONDocument(std::string_view text);

// One JSON object being read at a coding path.
class JSONObjectReader {
 public:
  // Fails with a type mismatch unless `value` is an object.
  static Decoded<JSONObjectReader> of(const nlohmann::json& value,
                                      std::vector<std::string> path = {});

  const std::vector<std::string>& path() const noexcept { return path_; }

  Decoded<std::string> string(std::string_view key) const;
  Decoded<std::optional<std::string>> optionalString(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<double> number(std::string_view key) const;
  Decoded<std::vector<std::string>> stringList(std::string_view key) const;
  Decoded<std::optional<std::vector<std::string>>> optionalStringList(std::string_view key) const;
  Decoded<JSONObjectReader> object(std::string_view key) const;

  // An integer that must fit T; a number out of range is corrupt data.
  template <typename T>
  Decoded<T> integer(std::string_view key) const;
  template <typename T>
  Decoded<std::optional<T>> optionalInteger(std::string_view key) const;
  template <typename T>
  Decoded<std::optional<std::vector<T>>> optionalIntegerList(std::string_view key) const;

  // The present, non-null member, or the error for a missing key or a null value.
  Decoded<const nlohmann::json*> required(std::string_view key, std::string_view type) const;
  // The member when present and not null.
  const nlohmann::json* present(std::string_view key) const;

  // Of `cases`, the single one that is a key of this object; otherwise the type mismatch
  // "Invalid number of keys found, expected one." at this object's path.
  Decoded<std::string> singleCase(std::initializer_list<std::string_view> cases) const;

  DecodingError error(DecodingError::Kind kind, std::string_view key,
                      std::string description) const;
  std::vector<std::string> pathTo(std::string_view key) const;

  // Members of objects and arrays are reached through these.
  const nlohmann::json& value() const noexcept { return *value_; }

 private:
  JSONObjectReader(const nlohmann::json& value, std::vector<std::string> path)
      : value_(&value), path_(std::move(path)) {}

  const nlohmann::json* value_;
  std::vector<std::string> path_;
};

// An integer JSON value that fits T; nothing when it is not an integer or does not fit.
template <typename T>
std::optional<T> fittingInteger(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::uint64_t{std::numeric_limits<T>::max()}) {
        return std::nullopt;
      }
    }
    return static_cast<T>(n);
  }
  return std::nullopt;
}

// The text of a JSON value's type in error descriptions ("a string", "null", ...).
std::string jsonTypeDescription(const nlohmann::json& v);

namespace detail {
DecodingError integerError(const JSONObjectReader& reader, std::string_view key,
                           const nlohmann::json& v, std::string_view typeName);
template <typename T>
constexpr std::string_view integerTypeName() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "UInt16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "Int32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "UInt32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "UInt64";
  return "Int64";
}
}  // namespace detail

template <typename T>
Decoded<T> JSONObjectReader::integer(std::string_view key) const {
  auto v = required(key, detail::integerTypeName<T>());
  if (!v) return tl::unexpected(v.error());
  if (auto n = fittingInteger<T>(**v)) return *n;
  return tl::unexpected(detail::integerError(*this, key, **v, detail::integerTypeName<T>()));
}

template <typename T>
Decoded<std::optional<T>> JSONObjectReader::optionalInteger(std::string_view key) const {
  const nlohmann::json* v = present(key);
  if (v == nullptr) return std::optional<T>();
  if (auto n = fittingInteger<T>(*v)) return std::optional<T>(*n);
  return tl::unexpected(detail::integerError(*this, key, *v, detail::integerTypeName<T>()));
}

template <typename T>
Decoded<std::optional<std::vector<T>>> JSONObjectReader::optionalIntegerList(
    std::string_view key) const {
  const nlohmann::json* v = present(key);
  if (v == nullptr) return std::optional<std::vector<T>>();
  if (!v->is_array()) {
    return tl::unexpected(
        error(DecodingError::Kind::typeMismatch, key,
              "Expected to decode Array but found " + jsonTypeDescription(*v) + " instead."));
  }
  std::vector<T> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    if (auto n = fittingInteger<T>(e)) {
      out.push_back(*n);
      continue;
    }
    JSONObjectReader inner(*v, pathTo(key));
    return tl::unexpected(
        detail::integerError(inner, "Index " + std::to_string(i), e, detail::integerTypeName<T>()));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace tarn
