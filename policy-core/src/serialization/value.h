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
  // One key and its value. A record of its own, and every function that creates a Value is
  // defined after it: a std::pair of the still incomplete Value does not compile with clang.
  struct Entry;

  Kind kind = Kind::Mapping;
  std::string text;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  std::vector<Value> items;    // Sequence
  std::vector<Entry> entries;  // Mapping, in written order

  static Value string(std::string s);
  static Value unsigned_integer(std::uint64_t n);
  static Value signed_integer(std::int64_t n);
  static Value sequence();
  static Value mapping();

  Value& add(std::string key, Value value);
  Value& push(Value item);
};

struct Value::Entry {
  std::string key;
  Value value;
};

inline Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

inline Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_number = n;
  return v;
}

inline Value Value::signed_integer(std::int64_t n) {
  Value v;
  v.kind = Kind::Signed;
  v.signed_number = n;
  return v;
}

inline Value Value::sequence() {
  Value v;
  v.kind = Kind::Sequence;
  return v;
}

inline Value Value::mapping() { return Value(); }

inline Value& Value::add(std::string key, Value value) {
  entries.push_back(Entry{std::move(key), std::move(value)});
  return *this;
}

inline Value& Value::push(Value item) {
  items.push_back(std::move(item));
  return *this;
}

}  // namespace tarn::policy::serialization
