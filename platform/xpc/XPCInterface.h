#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn::platform {

// The value types a message argument or reply value may have, and their JSON form on the wire.
enum class XPCType : std::uint8_t {
  string,          // JSON string
  optionalString,  // JSON string or null
  bytes,           // Base64 text
  optionalBytes,   // Base64 text or null
  boolean,         // true or false
  int64,           // JSON integers, range-checked
  int32,
  uint16,
  uint32,
  uint64,
  stringList,      // array of strings
  int32List,       // array of signed 32-bit integers
  fileDescriptor,  // index into the descriptors that travel with the message (SCM_RIGHTS)
};

std::string_view xpcTypeName(XPCType type) noexcept;

// True when `value` is a valid wire value of `type`; `fdCount` bounds descriptor indices.
bool xpcValueMatches(const nlohmann::json& value, XPCType type, std::size_t fdCount);

// One operation of an interface: a call with a reply, or a one-way message.
struct XPCMethod {
  std::vector<XPCType> arguments;
  std::vector<XPCType> reply;  // ignored when oneWay
  bool oneWay = false;
  // Arguments an older peer may leave off the end (an argument added later), which the receiver
  // takes as their empty values.
  std::size_t omissibleArguments = 0;
};

// The declaration both ends of a connection compile against: a name and the operations by
// selector. Immutable once built; shared by every connection that uses it.
class XPCInterface {
 public:
  explicit XPCInterface(std::string name) : name_(std::move(name)) {}

  XPCInterface& add(std::string selector, XPCMethod method);

  const std::string& name() const noexcept { return name_; }
  const XPCMethod* method(std::string_view selector) const noexcept;
  const std::map<std::string, XPCMethod, std::less<>>& methods() const noexcept { return methods_; }

 private:
  std::string name_;
  std::map<std::string, XPCMethod, std::less<>> methods_;
};

// Checks an argument or reply array against the declared types, of which the last `omissible`
// may be missing; the failure text, or nothing.
std::optional<std::string> checkXPCValues(const nlohmann::json& values,
                                          const std::vector<XPCType>& types, std::size_t fdCount,
                                          std::size_t omissible = 0);

}  // namespace tarn::platform
