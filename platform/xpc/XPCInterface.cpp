/*
 * Holds the declared operations of an interface and checks JSON values against their declared
 * types. checkXPCValues() tests the number of values, then hands each to xpcValueMatches(), which
 * relies on integerFits() for ranges. Nothing is converted here: a mismatch becomes one line of
 * text built with xpcTypeName().
 */
#include "xpc/XPCInterface.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "xpc/Base64.h"

namespace tarn::platform {
namespace {

// Says whether a JSON number is whole and within the range of Int. For uint16, 65535 fits, while
// 70000 and -1 do not; 1.0 is stored as a float and fits no integer type.
template <typename Int>
bool integerFits(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  }
  // Parsed negative numbers arrive here, as do signed values built in code, so the unsigned case
  // still has to accept n >= 0.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if constexpr (std::numeric_limits<Int>::is_signed) {
      return n >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
             n <= static_cast<std::int64_t>(std::numeric_limits<Int>::max());
    } else {
      return n >= 0 &&
             static_cast<std::uint64_t>(n) <= std::uint64_t{std::numeric_limits<Int>::max()};
    }
  }
  return false;
}

}  // namespace

std::string_view xpcTypeName(XPCType type) noexcept {
  switch (type) {
    case XPCType::string:
      return "string";
    case XPCType::optionalString:
      return "optional string";
    case XPCType::bytes:
      return "bytes";
    case XPCType::optionalBytes:
      return "optional bytes";
    case XPCType::boolean:
      return "bool";
    case XPCType::int64:
      return "int64";
    case XPCType::int32:
      return "int32";
    case XPCType::uint16:
      return "uint16";
    case XPCType::uint32:
      return "uint32";
    case XPCType::uint64:
      return "uint64";
    case XPCType::stringList:
      return "list of strings";
    case XPCType::int32List:
      return "list of int32";
    case XPCType::fileDescriptor:
      return "file descriptor";
  }
  return "unknown";
}

bool xpcValueMatches(const nlohmann::json& v, XPCType type, std::size_t fdCount) {
  switch (type) {
    case XPCType::string:
      return v.is_string();
    case XPCType::optionalString:
      return v.is_null() || v.is_string();
    case XPCType::bytes:
      // get_ref() throws on another type, so is_string() has to come first.
      return v.is_string() && isBase64(v.get_ref<const std::string&>());
    case XPCType::optionalBytes:
      return v.is_null() || (v.is_string() && isBase64(v.get_ref<const std::string&>()));
    case XPCType::boolean:
      return v.is_boolean();
    case XPCType::int64:
      return integerFits<std::int64_t>(v);
    case XPCType::int32:
      return integerFits<std::int32_t>(v);
    case XPCType::uint16:
      return integerFits<std::uint16_t>(v);
    case XPCType::uint32:
      return integerFits<std::uint32_t>(v);
    case XPCType::uint64:
      return integerFits<std::uint64_t>(v);
    case XPCType::stringList:
      // An empty list matches.
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case XPCType::int32List:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!integerFits<std::int32_t>(e)) return false;
      }
      return true;
    case XPCType::fileDescriptor:
      // With two descriptors the indices 0 and 1 are valid; with none, no index is. The range
      // check also guarantees that get() sees a non-negative whole number.
      return integerFits<std::uint32_t>(v) && v.get<std::uint64_t>() < fdCount;
  }
  return false;
}

XPCInterface& XPCInterface::add(std::string selector, XPCMethod method) {
  // Adding a selector again replaces its earlier declaration.
  methods_.insert_or_assign(std::move(selector), std::move(method));
  return *this;
}

const XPCMethod* XPCInterface::method(std::string_view selector) const noexcept {
  // The map's std::less<> compares a string_view directly, without building a string. The pointer
  // refers to the map's own entry, so it must not outlive the interface.
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

std::optional<std::string> checkXPCValues(const nlohmann::json& values,
                                          const std::vector<XPCType>& types, std::size_t fdCount,
                                          std::size_t omissible) {
  if (!values.is_array()) return std::string("values are not a list");
  // The min() keeps the unsigned subtraction from wrapping. Three types with one omissible accept
  // 2 or 3 values; with five omissible they accept 0 to 3.
  const std::size_t least = types.size() - std::min(omissible, types.size());
  if (values.size() > types.size() || values.size() < least) {
    if (least == types.size()) {
      return fmt::format("expected {} values, got {}", types.size(), values.size());
    }
    return fmt::format("expected {} to {} values, got {}", least, types.size(), values.size());
  }
  // Runs over the values present, never more than the types, so omitted trailing arguments are not
  // reported. The first mismatch ends the check, and its position is counted from one.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!xpcValueMatches(values[i], types[i], fdCount)) {
      return fmt::format("value {} is not a valid {}", i + 1, xpcTypeName(types[i]));
    }
  }
  return std::nullopt;
}

}  // namespace tarn::platform
