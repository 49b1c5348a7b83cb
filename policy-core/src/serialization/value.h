#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn::policy::serialization {

// A written document before it takes a syntax: the policy types describe themselves once as a
// `Value`, and the YAML and JSON writers print that.
struct Value {
  enum class Kind : std::uint8_t { String, Unsigned, Signed, Sequence, Mapping };

  Kind kind = Kind::Mapping;
  std::string text;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  std::vector<Value> items;                            // Sequence
  std::vector<std::pair<std::string, Value>> entries;  // Mapping, in written order

  static Value string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
  }
  static Value unsigned_integer(std::uint64_t n) {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_number = n;
    return v;
  }
  static Value signed_integer(std::int64_t n) {
    Value v;
    v.kind = Kind::Signed;
    v.signed_number = n;
    return v;
  }
  static Value sequence() {
    Value v;
    v.kind = Kind::Sequence;
    return v;
  }
  static Value mapping() { return Value(); }

  Value& add(std::string key, Value value) {
    entries.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Value& push(Value item) {
    items.push_back(std::move(item));
    return *this;
  }
};

}  // namespace tarn::policy::serialization
