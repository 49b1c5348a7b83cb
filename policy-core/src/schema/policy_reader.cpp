/*
 * Turns YAML text into a typed Policy, or into one error with the key path and position where
 * reading stopped. The text is first parsed into a node tree; PolicyReader then walks that tree
 * from the root record down to single values, checking and storing in the same pass. Its methods
 * write through an output parameter and return false after recording an error, and callers must
 * pass that false straight up. The current key path and the error are the only state they share.
 * Records go through read_record, which hands each value to a switch over the field's position in
 * a name table.
 */
#include "schema/policy_reader.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "schema/field_rules.h"
#include "schema/reader_support.h"
#include "text/excerpt.h"

namespace tarn::policy {
namespace {

using reader::float_text;
using reader::kActionVariants;
using reader::kDirectionVariants;
using reader::kHostExpected;
using reader::kNetworkRuleFields;
using reader::kPortsExpected;
using reader::kTransportVariants;
using reader::one_of;
using yaml::Node;
using yaml::ScalarType;

// The position of a name is both its case number in read_policy and its bit in `seen`. A name
// inserted in the middle shifts the later ones, so the switch and the index given to require()
// must change with it. The other field tables work the same way.
constexpr std::array<std::string_view, 8> kPolicyFields = {
    "schema_version", "publish", "dependencies", "files",
    "network",        "exec",    "environment",  "io_devices"};
constexpr std::array<std::string_view, 1> kSectionFields = {"rules"};
constexpr std::array<std::string_view, 4> kFileRuleFields = {"path", "action", "operations",
                                                             "precedence"};
constexpr std::array<std::string_view, 5> kExecRuleFields = {"path", "subcommand", "args", "action",
                                                             "precedence"};
constexpr std::array<std::string_view, 3> kIoDeviceRuleFields = {"class", "action", "precedence"};
constexpr std::array<std::string_view, 3> kEnvironmentFields = {"allow", "deny", "set"};
constexpr std::array<std::string_view, 7> kPublishFields = {
    "name", "version", "description", "authors", "license", "homepage", "repository"};
// The first four positions also index the `targets` array in read_selector.
constexpr std::array<std::string_view, 5> kSelectorFields = {"flag", "option", "value",
                                                             "positional", "index"};

// read_enum casts the position to FileOperation, so the order must be that of the enumerators,
// counted from zero.
constexpr std::array<std::string_view, 5> kFileOperationVariants = {"read", "write", "create",
                                                                    "delete", "rename"};

// These texts finish the invalid-type message when a value has none of the accepted shapes.
constexpr std::string_view kAllowExpected = "\"all\" or a list of environment variable names";
constexpr std::string_view kSelectorExpected =
    "\"any\", \"any_flag\", \"any_option\", \"any_positional\", or a map with "
    "flag/option/positional";

// A string in the escaped, double-quoted form of diagnostics.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the `< 0x20` test
    // below. The unsigned copy lets UTF-8 bytes through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Goes by the resolved type and not by the bare text of the scalar.
bool is_null(const Node& n) {
  return n.kind == Node::Kind::Scalar && yaml::resolve_scalar(n).type == ScalarType::Null;
}

// Stricter than read_string, which accepts any scalar: a value that resolves to a number, boolean
// or null is not a string here.
bool is_string_scalar(const Node& n) {
  return n.kind == Node::Kind::Scalar && yaml::resolve_scalar(n).type == ScalarType::String;
}

// What a value is, in the words of the invalid-type and invalid-value errors.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Mapping:
      return "map";
    case Node::Kind::Scalar:
      break;
  }
  auto r = yaml::resolve_scalar(n);
  switch (r.type) {
    case ScalarType::Null:
      return "unit value";
    case ScalarType::Bool:
      return fmt::format("boolean `{}`", r.boolean ? "true" : "false");
    case ScalarType::Int:
      // On overflow the number is shown by its source text, shortened by excerpt(), and not by the
      // magnitude.
      if (r.overflow) return fmt::format("integer `{}`", excerpt(n.value));
      // The sign is printed only for a nonzero magnitude, so -5 gives "-5" and -0 gives "0".
      return fmt::format("integer `{}{}`", r.negative && r.magnitude != 0 ? "-" : "", r.magnitude);
    case ScalarType::Float:
      return fmt::format("floating point `{}`", float_text(r.real));
    case ScalarType::String:
      return "string " + debug_quote(excerpt(n.value));
  }
  return {};
}

// Each reading method returns true with its output set, or false with error_ set. The first
// failure ends the whole read, and outputs may be half filled by then, which is harmless because
// read() drops the policy in that case.
class PolicyReader {
 public:
  tl::expected<Policy, ReaderError> read(const yaml::NodePtr& root) {
    Policy policy;
    if (!root) {
      // An empty document is a record without keys.
      return tl::unexpected(
          ReaderError{ReaderError::Kind::Data, "missing field `schema_version`", {}, std::nullopt});
    }
    // The policy leaves this method only if the complete walk succeeded; otherwise the recorded
    // error is moved out.
    if (!read_policy(*root, policy)) return tl::unexpected(std::move(error_));
    return policy;
  }

 private:
  // ---- errors -------------------------------------------------------------------------------

  bool fail(const Node& at, std::string message) {
    // The key path is turned into text at once, while the scopes of the enclosing methods are
    // still open. The constant false lets callers write `return fail(...)`.
    error_ = ReaderError{ReaderError::Kind::Data, std::move(message), path_.text(), at.mark};
    return false;
  }
  // For a value of the wrong kind, such as a list where a number belongs.
  bool invalid_type(const Node& at, std::string_view expected) {
    return fail(at, reader::invalid_type(describe(at), expected));
  }
  // For a value of the right type that is out of range, such as -1 for an unsigned field.
  bool invalid_value(const Node& at, std::string_view expected) {
    return fail(at, reader::invalid_value(describe(at), expected));
  }

  // ---- path of keys -------------------------------------------------------------------------

  reader::KeyPath::Scope key_scope(std::string_view key) { return path_.key(key); }
  // Callers hold the returned scope in a local variable, so that it lasts for the read of the
  // nested value and an error there includes this step.
  reader::KeyPath::Scope index_scope(std::size_t i) { return path_.index(i); }

  // ---- primitive values -----------------------------------------------------------------------

  // Where a string is expected, any scalar is taken as its text.
  bool read_string(const Node& n, std::string& out, std::string_view expected = "a string") {
    // A plain 12 is accepted and stored as "12"; only lists and maps are refused.
    if (n.kind != Node::Kind::Scalar) return invalid_type(n, expected);
    out = n.value;
    return true;
  }

  // The length is checked as soon as the text is read, so the error points at the path value
  // itself.
  bool read_path(const Node& n, std::string& out) {
    if (!read_string(n, out)) return false;
    if (auto message = validate_path_length(out)) return fail(n, *message);
    return true;
  }

  // Null has to be tested before read_string, which would otherwise take the scalar's text as the
  // value.
  bool read_optional_string(const Node& n, std::optional<std::string>& out) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    std::string s;
    if (!read_string(n, s)) return false;
    out = std::move(s);
    return true;
  }

  // Reads an integer into T with a range check taken from T's limits. `type_name` serves only as
  // the expected type in messages. A wrong type and a number that does not fit give different
  // errors.
  template <typename T>
  bool read_int(const Node& n, T& out, std::string_view type_name) {
    if (n.kind != Node::Kind::Scalar) return invalid_type(n, type_name);
    auto r = yaml::resolve_scalar(n);
    if (r.type != ScalarType::Int) return invalid_type(n, type_name);
    // Must come before the range checks: after an overflow the magnitude cannot be relied on.
    if (r.overflow) return invalid_value(n, type_name);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // A negative zero skips this branch and is stored as 0, also for unsigned types.
    if (r.negative && r.magnitude != 0) {
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(n, type_name);
      } else {
        // The negative range reaches one further than the positive one. For int32, kMax is
        // 2147483647 and a magnitude of 2147483648 is still accepted.
        if (r.magnitude > kMax + 1) return invalid_value(n, type_name);
        // Subtracting one before the negation and one after it avoids a value that int64 cannot
        // hold. For -2147483648 this computes -(2147483647) - 1; for the lowest int64 it works the
        // same way.
        out = static_cast<T>(-static_cast<std::int64_t>(r.magnitude - 1) - 1);
        return true;
      }
    }
    if (r.magnitude > kMax) return invalid_value(n, type_name);
    out = static_cast<T>(r.magnitude);
    return true;
  }

  // Looks the scalar's text up in `variants` and casts the position to E, so the table must follow
  // the order of the enumerators from zero. A position of N means that the word was not found.
  template <typename E, std::size_t N>
  bool read_enum(const Node& n, E& out, std::string_view enum_name,
                 const std::array<std::string_view, N>& variants) {
    if (n.kind != Node::Kind::Scalar) return invalid_type(n, fmt::format("enum {}", enum_name));
    const std::size_t index = reader::field_index(variants, n.value);
    if (index == N) return fail(n, reader::unknown_variant(n.value, variants));
    out = static_cast<E>(index);
    return true;
  }

  template <typename E, std::size_t N>
  bool read_optional_enum(const Node& n, std::optional<E>& out, std::string_view enum_name,
                          const std::array<std::string_view, N>& variants) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    // Read into a local first, so that `out` is set only after the word has been recognised.
    E v{};
    if (!read_enum(n, v, enum_name, variants)) return false;
    out = v;
    return true;
  }

  // Null means no override, just like an omitted key.
  bool read_precedence(const Node& n, std::optional<std::int32_t>& out) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    std::int32_t v = 0;
    if (!read_int(n, v, "i32")) return false;
    out = v;
    return true;
  }

  // Items follow read_string, so numbers in the list are taken as text. The index scope makes an
  // error name the item and not just the list.
  bool read_string_list(const Node& n, std::vector<std::string>& out) {
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
    out.clear();
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = index_scope(i);
      std::string s;
      if (!read_string(*n.items[i], s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

  // ---- records ------------------------------------------------------------------------------

  // Walks the keys of a record in text order: refuses unknown and repeated keys and hands each
  // value to `on_field` with the field's index. `seen` gets one bit per field that occurred.
  template <std::size_t N, typename F>
  bool read_record(const Node& n, std::string_view type_name,
                   const std::array<std::string_view, N>& fields, std::uint32_t& seen,
                   F&& on_field) {
    // `seen` has 32 bits, and a shift by 32 or more would be undefined.
    static_assert(N <= 32);
    if (n.kind != Node::Kind::Mapping) return invalid_type(n, fmt::format("struct {}", type_name));
    seen = 0;
    for (const auto& [key, value] : n.entries) {
      // A key can itself be a list or a map in YAML, and such a key cannot name a field.
      if (key->kind != Node::Kind::Scalar) return invalid_type(*key, "field identifier");
      const std::size_t index = reader::field_index(fields, key->value);
      if (index == N) return fail(*key, reader::unknown_field(key->value, fields));
      // The bit is tested before it is set. A second key at position 0 finds bit 0 already set and
      // fails at the key, not at its value.
      if (seen & (1u << index)) return fail(*key, reader::duplicate_field(key->value));
      seen |= 1u << index;
      // Opened only after the key has passed its checks, so an unknown or repeated key is reported
      // with the path of the enclosing record, while errors in the value include the key.
      auto scope = key_scope(key->value);
      if (!on_field(index, *value)) return false;
    }
    return true;
  }

  // `seen` must come from a successful read_record with the same table: 0b101 means that fields 0
  // and 2 occurred. The error is placed at the record, since a missing field has no node of its
  // own. A key that is present with a null value counts as seen.
  bool require(const Node& record, std::uint32_t seen, std::size_t index, std::string_view field) {
    if (seen & (1u << index)) return true;
    return fail(record, reader::missing_field(field));
  }

  // A section record whose only, required key is `rules`.
  template <typename F>
  bool read_section(const Node& n, std::string_view type_name, F&& read_rules) {
    std::uint32_t seen = 0;
    // The index can be ignored because the table has one entry, and read_record has refused other
    // keys by then.
    if (!read_record(n, type_name, kSectionFields, seen,
                     [&](std::size_t, const Node& v) { return read_rules(v); })) {
      return false;
    }
    return require(n, seen, 0, "rules");
  }

  // Reads a sequence by calling `read_rule` once per item and keeps the order of the text. An
  // empty sequence gives an empty list and is no error.
  template <typename Rule, typename F>
  bool read_rule_list(const Node& n, std::vector<Rule>& out, F&& read_rule) {
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = index_scope(i);
      // Each item starts from a fresh rule, so keys left out keep the defaults of the type and
      // nothing carries over from the item before.
      Rule rule;
      if (!read_rule(*n.items[i], rule)) return false;
      out.push_back(std::move(rule));
    }
    return true;
  }

  // ---- the document -------------------------------------------------------------------------

  bool read_policy(const Node& n, Policy& p) {
    // Keys are handled in the order of the text. If schema_version stands last, an error in an
    // earlier section is reported before an unsupported version.
    std::uint32_t seen = 0;
    bool ok = read_record(n, "Policy", kPolicyFields, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0:
          if (!read_int(v, p.schema_version, "u32")) return false;
          // Tested inside the walk, so that the error points at the version value.
          if (p.schema_version != 1) {
            return fail(
                v, fmt::format("unsupported schema version {} (expected 1)", p.schema_version));
          }
          return true;
        case 1:
          return read_optional(
              v, p.publish, [&](const Node& x, PublishMetadata& m) { return read_publish(x, m); });
        case 2:
          return read_optional(v, p.dependencies, [&](const Node& x, Dependencies& d) {
            return read_dependencies(x, d);
          });
        case 3:
          // The nesting follows the file: read_optional handles null, read_section the "rules"
          // key, read_rule_list the sequence, and the innermost function a single rule. The other
          // list sections repeat this pattern.
          return read_optional(v, p.files, [&](const Node& x, FilesystemPolicy& s) {
            return read_section(x, "FilesystemPolicy", [&](const Node& r) {
              return read_rule_list(r, s.rules, [&](const Node& y, FilesystemRule& rule) {
                return read_file_rule(y, rule);
              });
            });
          });
        case 4:
          return read_optional(v, p.network, [&](const Node& x, NetworkPolicy& s) {
            return read_section(x, "NetworkPolicy", [&](const Node& r) {
              return read_rule_list(r, s.rules, [&](const Node& y, NetworkRule& rule) {
                return read_network_rule(y, rule);
              });
            });
          });
        case 5:
          return read_optional(v, p.exec, [&](const Node& x, ExecPolicy& s) {
            return read_section(x, "ExecPolicy", [&](const Node& r) {
              return read_rule_list(r, s.rules, [&](const Node& y, ExecRule& rule) {
                return read_exec_rule(y, rule);
              });
            });
          });
        case 6:
          return read_optional(v, p.environment, [&](const Node& x, EnvironmentPolicy& s) {
            // The environment's "rules" is a single record, so read_rule_list is left out here.
            return read_section(x, "EnvironmentPolicy",
                                [&](const Node& r) { return read_environment(r, s.rules); });
          });
        case 7:
          return read_optional(v, p.io_devices, [&](const Node& x, IoDevicePolicy& s) {
            return read_section(x, "IoDevicePolicy", [&](const Node& r) {
              return read_rule_list(r, s.rules, [&](const Node& y, IoDeviceRule& rule) {
                return read_io_device_rule(y, rule);
              });
            });
          });
      }
      return true;
    });
    // require() may run only if the walk succeeded; otherwise it could replace the first error
    // with a less fitting one. The other record readers use the same guard.
    return ok && require(n, seen, 0, "schema_version");
  }

  // Treats null like an omitted key and otherwise stores the value only once `read_value` has
  // succeeded. The section readers inside it therefore see a node that is not null.
  template <typename T, typename F>
  bool read_optional(const Node& n, std::optional<T>& out, F&& read_value) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    T value{};
    if (!read_value(n, value)) return false;
    out = std::move(value);
    return true;
  }

  // Only the path is required; action, operations and precedence keep the defaults of
  // FilesystemRule when left out.
  bool read_file_rule(const Node& n, FilesystemRule& rule) {
    std::uint32_t seen = 0;
    bool ok =
        read_record(n, "FilesystemRule", kFileRuleFields, seen, [&](std::size_t i, const Node& v) {
          switch (i) {
            case 0:
              return read_path(v, rule.path);
            case 1:
              return read_enum(v, rule.action, "Action", kActionVariants);
            case 2:
              return read_operations(v, rule.operations);
            case 3:
              return read_precedence(v, rule.precedence);
          }
          return true;
        });
    return ok && require(n, seen, 0, "path");
  }

  bool read_operations(const Node& n, FileOperations& out) {
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
    FileOperations ops = FileOperations::none();
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = index_scope(i);
      FileOperation op{};
      if (!read_enum(*n.items[i], op, "FileOperation", kFileOperationVariants)) return false;
      ops.insert(op);
    }
    // An empty list stands for all operations and not for none. ["read"] gives a set with just
    // that one.
    out = ops.empty() ? FileOperations::all() : ops;
    return true;
  }

  bool read_network_rule(const Node& n, NetworkRule& rule) {
    std::uint32_t seen = 0;
    bool ok =
        read_record(n, "NetworkRule", kNetworkRuleFields, seen, [&](std::size_t i, const Node& v) {
          switch (i) {
            case 0: {
              // The host is read as text first, and HostPattern::from_str then decides on its
              // form. Its error becomes the message, placed at the host value.
              std::string text;
              if (!read_string(v, text, kHostExpected)) return false;
              auto host = HostPattern::from_str(text);
              if (!host) return fail(v, host.error());
              rule.host = std::move(*host);
              return true;
            }
            case 1:
              return read_optional_enum(v, rule.transports, "Transport", kTransportVariants);
            case 2:
              return read_ports(v, rule.ports);
            case 3:
              return read_optional_enum(v, rule.direction, "Direction", kDirectionVariants);
            case 4:
              return read_enum(v, rule.action, "Action", kActionVariants);
            case 5:
              return read_precedence(v, rule.precedence);
          }
          return true;
        });
    return ok && require(n, seen, 0, "host");
  }

  // Accepts the word "all" or a list with at least one port. A bare number such as 443 is neither
  // a string nor a sequence and fails as an invalid type, so a single port must be written as a
  // list.
  bool read_ports(const Node& n, Ports& out) {
    // Strings are handled before the sequence test so that a misspelt word gets a message about
    // "all" or a list instead of a general type error.
    if (is_string_scalar(n)) {
      if (n.value == "all") {
        out = Ports::all();
        return true;
      }
      return fail(n, reader::not_all_or_list(n.value));
    }
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, kPortsExpected);
    std::vector<std::uint16_t> ports;
    ports.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = index_scope(i);
      // The 16-bit type sets the limit: 65535 is stored, while 65536 fails in read_int.
      std::uint16_t port = 0;
      if (!read_int(*n.items[i], port, "u16")) return false;
      ports.push_back(port);
    }
    // Unlike the operations of a file rule, an empty list is refused here and does not stand for
    // everything.
    if (ports.empty()) {
      return fail(n, std::string(reader::kEmptyPortList));
    }
    out = Ports::from_vec(std::move(ports));
    return true;
  }

  bool read_exec_rule(const Node& n, ExecRule& rule) {
    std::uint32_t seen = 0;
    bool ok = read_record(n, "ExecRule", kExecRuleFields, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0:
          return read_path(v, rule.path);
        case 1: {
          if (!read_optional_string(v, rule.subcommand)) return false;
          // An absent subcommand skips the check, but an empty string does not and is refused by
          // validate_subcommand.
          if (!rule.subcommand) return true;
          if (auto message = validate_subcommand(*rule.subcommand)) return fail(v, *message);
          return true;
        }
        case 2:
          return read_optional(v, rule.args, [&](const Node& x, std::vector<ArgSelector>& args) {
            return read_selectors(x, args);
          });
        case 3:
          return read_enum(v, rule.action, "Action", kActionVariants);
        case 4:
          return read_precedence(v, rule.precedence);
      }
      return true;
    });
    return ok && require(n, seen, 0, "path");
  }

  // An empty list is accepted and leaves the rule with an empty vector, which differs from the
  // unset value that null gives.
  bool read_selectors(const Node& n, std::vector<ArgSelector>& out) {
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
    out.clear();
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      auto scope = index_scope(i);
      ArgSelector selector;
      if (!read_selector(*n.items[i], selector)) return false;
      out.push_back(std::move(selector));
    }
    return true;
  }

  // Takes a selector either as one of four words or as a map. For a map, the fields are first
  // gathered in locals, because keys may come in any order, and the permitted combinations are
  // judged only after the whole record has been read.
  bool read_selector(const Node& n, ArgSelector& out) {
    if (is_string_scalar(n)) {
      const std::string& s = n.value;
      if (s == "any")
        out = ArgAny{};
      else if (s == "any_flag")
        out = ArgAnyFlag{};
      else if (s == "any_option")
        out = ArgAnyOption{};
      else if (s == "any_positional")
        out = ArgAnyPositional{};
      else {
        return fail(n, fmt::format("unknown string selector: \"{}\", expected one of: any, "
                                   "any_flag, any_option, any_positional",
                                   s));
      }
      return true;
    }
    if (n.kind != Node::Kind::Mapping) return invalid_type(n, kSelectorExpected);

    std::optional<std::string> flag, option, value, positional;
    std::optional<std::uint64_t> index;
    std::uint32_t seen = 0;
    bool ok =
        read_record(n, "ArgSelector", kSelectorFields, seen, [&](std::size_t i, const Node& v) {
          std::string text;
          switch (i) {
            case 0:
            case 1:
            case 2:
            case 3: {
              if (!read_string(v, text)) return false;
              // The order must match the first four names of kSelectorFields, since `i` selects
              // the variable that receives the text.
              std::optional<std::string>* targets[] = {&flag, &option, &value, &positional};
              *targets[i] = std::move(text);
              return true;
            }
            case 4: {
              std::uint64_t x = 0;
              if (!read_int(v, x, "u64")) return false;
              index = x;
              return true;
            }
          }
          return true;
        });
    if (!ok) return false;

    constexpr std::string_view kCombined =
        "cannot combine flag, option, and positional in same selector";
    // The branches test flag, then option, then positional, and each returns. Inside a later
    // branch the earlier fields are known to be unset, so only the remaining combinations need a
    // test.
    if (flag) {
      if (option || positional) return fail(n, std::string(kCombined));
      if (value || index) return fail(n, "flag selector does not accept 'value' or 'index' fields");
      // The dash belongs to the stored text: "-v" is accepted, while "v" and an empty string are
      // not.
      if (!flag->starts_with('-'))
        return fail(n, fmt::format("flag '{}' must start with '-'", *flag));
      out = ArgFlag{std::move(*flag)};
      return true;
    }
    if (option) {
      if (positional) return fail(n, std::string(kCombined));
      if (index) return fail(n, "option selector does not accept 'index' field");
      if (!option->starts_with('-')) {
        return fail(n, fmt::format("option '{}' must start with '-'", *option));
      }
      // `value` is passed on as an optional, so an option without a value stays distinct from one
      // with an empty value.
      out = ArgOption{std::move(*option), std::move(value)};
      return true;
    }
    if (positional) {
      // Flag and option are already ruled out here, which leaves "value" as the only field that
      // does not fit. "index" stays optional.
      if (value) return fail(n, "positional selector does not accept 'value' field");
      out = ArgPositional{std::move(*positional), index};
      return true;
    }
    // Reached for an empty map, or for one that holds only "value" or "index".
    return fail(n, "expected one of: flag, option, positional");
  }

  bool read_io_device_rule(const Node& n, IoDeviceRule& rule) {
    std::uint32_t seen = 0;
    bool ok = read_record(n, "IoDeviceRule", kIoDeviceRuleFields, seen,
                          [&](std::size_t i, const Node& v) {
                            switch (i) {
                              case 0:
                                if (!read_string(v, rule.class_name)) return false;
                                // read_string accepts an empty text, so the pattern needs its own
                                // test.
                                if (rule.class_name.empty())
                                  return fail(v, "io_device class pattern cannot be empty");
                                return true;
                              case 1:
                                return read_enum(v, rule.action, "Action", kActionVariants);
                              case 2:
                                return read_precedence(v, rule.precedence);
                            }
                            return true;
                          });
    return ok && require(n, seen, 0, "class");
  }

  // No key is required, so the result of the walk is returned directly, and an empty map leaves
  // the rules at their defaults.
  bool read_environment(const Node& n, EnvironmentRules& rules) {
    std::uint32_t seen = 0;
    return read_record(
        n, "EnvironmentRules", kEnvironmentFields, seen, [&](std::size_t i, const Node& v) {
          switch (i) {
            case 0:
              return read_environment_allow(v, rules.allow);
            case 1:
              return read_optional(v, rules.deny,
                                   [&](const Node& x, std::vector<std::string>& out) {
                                     return read_string_list(x, out);
                                   });
            case 2:
              return read_optional(
                  v, rules.set,
                  [&](const Node& x, std::unordered_map<std::string, std::string>& out) {
                    return read_string_map(x, out);
                  });
          }
          return true;
        });
  }

  // Has three outcomes: unset for null, the "all" marker, or a list of names. The word counts only
  // as the value itself; inside a list, "all" is an ordinary variable name.
  bool read_environment_allow(const Node& n, std::optional<EnvironmentAllow>& out) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    if (is_string_scalar(n)) {
      if (n.value == "all") {
        out = EnvironmentAllowAll{};
        return true;
      }
      return fail(n, reader::not_all_or_list(n.value));
    }
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, kAllowExpected);
    // The names are collected in a local, so `out` does not change if an item fails.
    std::vector<std::string> names;
    if (!read_string_list(n, names)) return false;
    out = std::move(names);
    return true;
  }

  // A map of strings; a repeated key keeps the later value.
  bool read_string_map(const Node& n, std::unordered_map<std::string, std::string>& out) {
    if (n.kind != Node::Kind::Mapping) return invalid_type(n, "a map");
    out.clear();
    // The keys are free names here, so this loop does without read_record and its checks for
    // unknown and repeated keys. Values follow read_string: a plain 1 is stored as "1".
    for (const auto& [key, value] : n.entries) {
      std::string name;
      if (!read_string(*key, name)) return false;
      auto scope = key_scope(name);
      std::string text;
      if (!read_string(*value, text)) return false;
      out.insert_or_assign(std::move(name), std::move(text));
    }
    return true;
  }

  bool read_publish(const Node& n, PublishMetadata& m) {
    std::uint32_t seen = 0;
    bool ok =
        read_record(n, "PublishMetadata", kPublishFields, seen, [&](std::size_t i, const Node& v) {
          switch (i) {
            case 0:
              if (!read_string(v, m.name)) return false;
              // Checked right after reading, so that the error is placed at the name and carries
              // its key.
              if (auto message = validate_publish_name_str(m.name)) return fail(v, *message);
              return true;
            case 1:
              if (!read_string(v, m.version)) return false;
              if (auto message = validate_version_requirement(m.version)) return fail(v, *message);
              return true;
            case 2:
              return read_optional_string(v, m.description);
            case 3:
              return read_string_list(v, m.authors);
            case 4:
              return read_optional_string(v, m.license);
            case 5:
              return read_optional_url(v, m.homepage);
            case 6:
              return read_optional_url(v, m.repository);
          }
          return true;
        });
    // If both fields are missing, the name is reported, because the second test runs only after
    // the first has passed.
    return ok && require(n, seen, 0, "name") && require(n, seen, 1, "version");
  }

  // deserialize_optional_url
  bool read_optional_url(const Node& n, std::optional<std::string>& out) {
    if (!read_optional_string(n, out)) return false;
    // Null and an omitted URL are fine; the prefix is checked only for a text that is present.
    if (!out) return true;
    if (auto message = validate_url(*out)) return fail(n, *message);
    return true;
  }

  // ---- dependencies -------------------------------------------------------------------------

  bool read_dependencies(const Node& n, Dependencies& out) {
    // Works in two passes. The first gives each value one of the dependency shapes, the second
    // checks names, paths and version requirements. A value without a fitting shape is therefore
    // reported before a bad version, even if the bad version stands earlier in the text.
    if (n.kind != Node::Kind::Mapping) return invalid_type(n, "a map");
    Dependencies::Map entries;
    // Points into the tree of `n`, which outlives this call. The nodes are needed in the second
    // pass to place errors, as the typed entries carry no position.
    std::map<std::string, const Node*> value_nodes;
    for (const auto& [key, value] : n.entries) {
      std::string name;
      if (!read_string(*key, name)) return false;
      auto scope = key_scope(name);
      auto dep = dependency_shape(*value);
      if (!dep) return fail(*value, "data did not match any variant of untagged enum Dependency");
      // Both maps replace the entry of a repeated name, so the later value wins and its node stays
      // matched to it.
      entries.insert_or_assign(name, std::move(*dep));
      value_nodes[name] = value.get();
    }
    // Entries are judged once the whole map has been read, in name order.
    for (const auto& [name, dep] : entries) {
      auto scope = key_scope(name);
      const Node& at = *value_nodes[name];
      // A local dependency needs a path that is neither empty nor too long, and its name is not
      // held to the publish-name rule. The `continue` also ensures that the version lookup below
      // never meets a LocalDep, for which std::get would throw.
      if (const auto* local = std::get_if<LocalDep>(&dep)) {
        if (local->path.empty()) {
          return fail(at, fmt::format("local dependency '{}' has empty path", name));
        }
        if (auto message = validate_path_length(local->path)) return fail(at, *message);
        continue;
      }
      // The key of a version or registry dependency has to be a valid publish name, such as
      // "author/name".
      if (auto message = validate_publish_name_str(name)) return fail(at, *message);
      const std::string& requirement = std::holds_alternative<VersionDep>(dep)
                                           ? std::get<VersionDep>(dep).version
                                           : std::get<RegistryDep>(dep).version;
      if (auto message = validate_version_requirement(requirement)) return fail(at, *message);
    }
    // Handed over only after each entry has passed, so a failure leaves `out` as it was.
    out = Dependencies(std::move(entries));
    return true;
  }

  // The first of the three shapes that fits, judged on the typed value: a plain scalar that
  // reads as a number, boolean or null is not a string here.
  static std::optional<Dependency> dependency_shape(const Node& n) {
    if (is_string_scalar(n)) return VersionDep{n.value};

    // The list form gives the registry fields by position: ["^1.0"] holds only a version, and a
    // second item names the registry or is null for none.
    if (n.kind == Node::Kind::Sequence) {
      if (n.items.empty() || n.items.size() > 2) return std::nullopt;
      if (!is_string_scalar(*n.items[0])) return std::nullopt;
      RegistryDep dep{n.items[0]->value, std::nullopt};
      if (n.items.size() == 2) {
        const Node& r = *n.items[1];
        if (is_string_scalar(r))
          dep.registry = r.value;
        else if (!is_null(r))
          return std::nullopt;
      }
      return dep;
    }
    if (n.kind != Node::Kind::Mapping) return std::nullopt;

    // Registry form: `version` (required) and `registry`.
    {
      // The node pointers also record whether a key has occurred, since a key that is present with
      // a null value still has a node.
      const Node* version = nullptr;
      const Node* registry = nullptr;
      bool fits = true;
      for (const auto& [key, value] : n.entries) {
        if (!is_string_scalar(*key)) {
          fits = false;
          break;
        }
        // Maps the key to the variable that takes its value, or to null for an unknown name.
        const Node** slot = key->value == "version"    ? &version
                            : key->value == "registry" ? &registry
                                                       : nullptr;
        // A filled slot means a repeated key, which rules this form out just as an unknown key
        // does.
        if (!slot || *slot) {
          fits = false;
          break;
        }
        *slot = value.get();
      }
      // A mismatch is no error yet: control goes on to the local form below, and only the caller
      // reports a value that fits nothing.
      if (fits && version && is_string_scalar(*version) &&
          (!registry || is_string_scalar(*registry) || is_null(*registry))) {
        RegistryDep dep{version->value, std::nullopt};
        if (registry && !is_null(*registry)) dep.registry = registry->value;
        return dep;
      }
    }
    // Local form: `path` only.
    if (n.entries.size() == 1 && is_string_scalar(*n.entries[0].first) &&
        n.entries[0].first->value == "path" && is_string_scalar(*n.entries[0].second)) {
      return LocalDep{n.entries[0].second->value};
    }
    // The caller turns this into one general message for all shapes, so the reason for the
    // mismatch is not kept.
    return std::nullopt;
  }

  // The keys and indexes that lead to the value being read, extended through key_scope and
  // index_scope and read by fail().
  reader::KeyPath path_;
  // Meaningful only after a method has returned false.
  ReaderError error_;
};

}  // namespace

tl::expected<Policy, ReaderError> read_policy_yaml(std::string_view text) {
  auto document = yaml::parse_document(text);
  if (!document) {
    // A syntax error has a position but an empty key path, since no record has been entered yet.
    return tl::unexpected(ReaderError{
        ReaderError::Kind::Syntax, std::move(document.error().message), {}, document.error().mark});
  }
  // Each call uses a new reader, so no path or error carries over, and `document` keeps the nodes
  // alive until the read is done.
  return PolicyReader().read(*document);
}

}  // namespace tarn::policy
