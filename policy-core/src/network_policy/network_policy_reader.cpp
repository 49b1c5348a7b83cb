/*
 * Turns JSON text into a network section and stops at the first failure. The text is parsed into a
 * tree of nodes, then NetworkPolicyReader descends from the document to the rule list, to a rule,
 * to single values. A reading method that fails stores the error in the reader and returns false,
 * and its callers pass that false straight up until read() hands out the stored error. Scope
 * objects held in local variables keep the path of keys in step with the descent, so an error must
 * be raised while its scopes are alive.
 */
#include "network_policy/network_policy_json.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "json/json_document.h"
#include "json/record_reader.h"
#include "schema/reader_support.h"
#include "serialization/json_writer.h"

namespace tarn::policy {
namespace {

using json::Node;
using reader::kActionVariants;
using reader::kDirectionVariants;
using reader::kHostExpected;
using reader::kPortsExpected;
using reader::kTransportVariants;
// The order of these names matters: a field's index is its case in read_rule_field, its bit in
// `seen` and its place in a rule written as an array.
constexpr const auto& kRuleFields = reader::kNetworkRuleFields;

constexpr std::array<std::string_view, 1> kDocumentFields = {"rules"};

using json::describe;

// Reads one parsed document. It holds only a view of the text, which must outlive the reader and
// serves to turn offsets into lines and columns.
class NetworkPolicyReader {
 public:
  explicit NetworkPolicyReader(std::string_view text) : text_(text) {}

  tl::expected<NetworkPolicy, ReaderError> read(const Node& root) {
    NetworkPolicy section;
    if (!read_document(root, section)) return tl::unexpected(std::move(error_));
    return section;
  }

 private:
  // ---- errors and the path of keys ----------------------------------------------------------

  bool fail_at(std::size_t end, std::string message) {
    // Nodes carry offsets only; the line and column are worked out here, when an error is raised.
    // The result is false in every case, so callers can return the call directly.
    const json::Position p = json::position_before(text_, end);
    error_ = ReaderError{ReaderError::Kind::Data, std::move(message), path_.text(),
                         yaml::Mark{p.line, p.column}};
    return false;
  }
  bool fail(const Node& at, std::string message) { return fail_at(at.end, std::move(message)); }
  bool invalid_type(const Node& at, std::string_view expected) {
    return fail(at, reader::invalid_type(describe(at), expected));
  }
  bool invalid_value(const Node& at, std::string_view expected) {
    return fail(at, reader::invalid_value(describe(at), expected));
  }

  reader::KeyPath::Scope key_scope(std::string_view key) { return path_.key(key); }
  reader::KeyPath::Scope index_scope(std::size_t i) { return path_.index(i); }

  // ---- records ------------------------------------------------------------------------------

  // Walks the members of an object in text order, refusing unknown and repeated keys; `seen`
  // gets one bit per field that occurred.
  template <std::size_t N, typename F>
  bool read_record(const Node& n, const std::array<std::string_view, N>& fields,
                   std::uint32_t& seen, F&& on_field) {
    // With fields 0 and 4 read, `seen` is 1 + 16 = 17, and a second key with index 4 finds bit 16
    // set. The 32-bit mask limits a record to 32 fields.
    seen = 0;
    for (const auto& member : n.members) {
      const std::size_t index = reader::field_index(fields, member.key);
      if (index == N) return fail_at(member.key_end, reader::unknown_field(member.key, fields));
      if (seen & (1u << index)) return fail_at(member.key_end, reader::duplicate_field(member.key));
      seen |= 1u << index;
      // Opened after the two checks above, so an unknown or repeated key is reported under the
      // path of the record, while errors in the value include the key.
      auto scope = key_scope(member.key);
      if (!on_field(index, member.value)) return false;
    }
    return true;
  }

  // Looks the name up in kRuleFields, so it suits rule records only. An absent field has no
  // position of its own; the error points at the end of the record.
  bool require(const Node& record, std::uint32_t seen, std::size_t index) {
    if (seen & (1u << index)) return true;
    return fail(record, reader::missing_field(kRuleFields[index]));
  }

  bool read_document(const Node& n, NetworkPolicy& section) {
    if (n.kind == Node::Kind::Array) {
      if (n.items.size() != 1) {
        return fail(n,
                    fmt::format("invalid length {}, expected struct NetworkPolicy with 1 element",
                                n.items.size()));
      }
      // The array form has no key in the text, but the path still gets "rules", so errors in both
      // forms name the same place.
      auto scope = key_scope(kDocumentFields[0]);
      return read_rules(n.items[0], section.rules);
    }
    if (n.kind != Node::Kind::Object) return invalid_type(n, "struct NetworkPolicy");
    std::uint32_t seen = 0;
    if (!read_record(n, kDocumentFields, seen,
                     [&](std::size_t, const Node& v) { return read_rules(v, section.rules); })) {
      return false;
    }
    // Bit 0 stands for "rules", the single field; an empty object therefore fails below.
    if (seen & 1u) return true;
    return fail(n, reader::missing_field("rules"));
  }

  bool read_rules(const Node& n, std::vector<NetworkRule>& rules) {
    if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
    rules.clear();
    rules.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      // Adds the position in the list to the path, which tells apart errors in otherwise equal
      // rules.
      auto scope = index_scope(i);
      NetworkRule rule;
      if (!read_rule(n.items[i], rule)) return false;
      rules.push_back(std::move(rule));
    }
    return true;
  }

  bool read_rule(const Node& n, NetworkRule& rule) {
    if (n.kind == Node::Kind::Array) {
      // The values in field order; those left off at the end take their defaults.
      if (n.items.empty() || n.items.size() > kRuleFields.size()) {
        return fail(n, fmt::format("invalid length {}, expected struct NetworkRule with 6 elements",
                                   n.items.size()));
      }
      // An array of two values runs cases 0 and 1, the host and the transport. The host is read in
      // every accepted array, because an empty one was refused above.
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        auto scope = key_scope(kRuleFields[i]);
        if (!read_rule_field(i, n.items[i], rule)) return false;
      }
      return true;
    }
    if (n.kind != Node::Kind::Object) return invalid_type(n, "struct NetworkRule");
    std::uint32_t seen = 0;
    if (!read_record(n, kRuleFields, seen,
                     [&](std::size_t i, const Node& v) { return read_rule_field(i, v, rule); })) {
      return false;
    }
    // Only field 0, the host, is mandatory. The other fields keep the defaults of a new
    // NetworkRule when their keys are absent.
    return require(n, seen, 0);
  }

  bool read_rule_field(std::size_t index, const Node& v, NetworkRule& rule) {
    switch (index) {
      case 0:
        return read_host(v, rule.host);
      case 1:
        return read_optional_enum(v, rule.transports, "Transport", kTransportVariants);
      case 2:
        return read_ports(v, rule.ports);
      case 3:
        return read_optional_enum(v, rule.direction, "Direction", kDirectionVariants);
      case 4:
        return read_enum(v, rule.action, "Action", kActionVariants);
      case 5:
        if (v.kind == Node::Kind::Null) {
          rule.precedence.reset();
          return true;
        }
        // Gives read_int a place to write. If that fails, the value left here does no harm, since
        // the whole section is dropped with the error.
        rule.precedence.emplace();
        return read_int(v, *rule.precedence, "i32");
    }
    return true;
  }

  // ---- values -------------------------------------------------------------------------------

  bool read_host(const Node& v, HostPattern& host) {
    if (v.kind != Node::Kind::String) return invalid_type(v, kHostExpected);
    auto parsed = HostPattern::from_str(v.text);
    // The host parser's own message becomes the error text, placed at the end of the string.
    if (!parsed) return fail(v, parsed.error());
    host = std::move(*parsed);
    return true;
  }

  bool read_ports(const Node& v, Ports& ports) {
    if (v.kind == Node::Kind::String) {
      // The match is exact, so "All" is refused like any other text.
      if (v.text == "all") {
        ports = Ports::all();
        return true;
      }
      return fail(v, reader::not_all_or_list(v.text));
    }
    if (v.kind != Node::Kind::Array) return invalid_type(v, kPortsExpected);
    std::vector<std::uint16_t> list;
    list.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto scope = index_scope(i);
      std::uint16_t port = 0;
      if (!read_int(v.items[i], port, "u16")) return false;
      list.push_back(port);
    }
    // An empty list is refused here, so it can be taken neither for all ports nor for none.
    if (list.empty()) return fail(v, std::string(reader::kEmptyPortList));
    ports = Ports::from_vec(std::move(list));
    return true;
  }

  template <typename T>
  bool read_int(const Node& v, T& out, std::string_view type_name) {
    if (v.kind == Node::Kind::Unsigned) {
      // For a port the limit is 65535: 70000 has the right type but is reported as an invalid
      // value.
      if (v.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(v, type_name);
      }
      out = static_cast<T>(v.unsigned_number);
      return true;
    }
    if (v.kind == Node::Kind::Signed) {
      const std::int64_t n = v.signed_number;
      // The lower bound is compared as signed, so -1 fails for a port, whose minimum is 0. The
      // upper bound is compared as unsigned and only for positive numbers, because a negative one
      // converted to unsigned would look huge and a valid -1 for an i32 would be refused.
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return invalid_value(v, type_name);
      }
      out = static_cast<T>(n);
      return true;
    }
    // Kinds other than the two integer ones are type errors, not range errors.
    return invalid_type(v, type_name);
  }

  // A text of the list, or an object whose one key is that text and whose value is null.
  template <typename E, std::size_t N>
  bool read_enum(const Node& v, E& out, std::string_view enum_name,
                 const std::array<std::string_view, N>& variants) {
    std::string_view name;
    // An unknown name is reported at the end of the string, or at the end of the key in the object
    // form.
    std::size_t name_end = v.end;
    const Node* payload = nullptr;
    if (v.kind == Node::Kind::String) {
      name = v.text;
    } else if (v.kind == Node::Kind::Object) {
      if (v.members.size() != 1) {
        return fail(
            v, fmt::format("invalid length {}, expected map containing 1 entry", v.members.size()));
      }
      name = v.members[0].key;
      name_end = v.members[0].key_end;
      payload = &v.members[0].value;
    } else {
      return invalid_type(v, fmt::format("enum {}", enum_name));
    }
    const std::size_t index = reader::field_index(variants, name);
    // Checked before the payload, so {"nope":1} complains about the name and not about the 1.
    if (index == N) return fail_at(name_end, reader::unknown_variant(name, variants));
    if (payload && payload->kind != Node::Kind::Null) return invalid_type(*payload, "unit");
    // The position in the list becomes the enumerator's value, so the variants must be listed in
    // the order of E's values, counted from 0.
    out = static_cast<E>(index);
    return true;
  }

  template <typename E, std::size_t N>
  bool read_optional_enum(const Node& v, std::optional<E>& out, std::string_view enum_name,
                          const std::array<std::string_view, N>& variants) {
    if (v.kind == Node::Kind::Null) {
      out.reset();
      return true;
    }
    // Read into a local first, so that `out` changes only on success.
    E value{};
    if (!read_enum(v, value, enum_name, variants)) return false;
    out = value;
    return true;
  }

  std::string_view text_;
  reader::KeyPath path_;
  ReaderError error_;
};

}  // namespace

tl::expected<NetworkPolicy, ReaderError> network_policy_from_json(std::string_view text) {
  // The whole text is parsed before any rule is looked at, so a syntax error near the end is
  // reported ahead of a wrong value near the start.
  auto document = json::parse_json_document(text);
  if (!document) {
    // No reader exists yet at this point, so the position is computed directly and the path stays
    // empty.
    const json::Position p = json::position_before(text, document.error().end);
    return tl::unexpected(ReaderError{ReaderError::Kind::Syntax,
                                      std::move(document.error().message),
                                      {},
                                      yaml::Mark{p.line, p.column}});
  }
  return NetworkPolicyReader(text).read(*document);
}

}  // namespace tarn::policy
