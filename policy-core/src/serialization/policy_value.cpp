/*
 * Turns each policy type into the ordered Value tree that the writers print, with larger types
 * assembled from the to_value results of their parts. Entries appear in the order of the add
 * calls, so moving a call changes the written text. Optional parts that are unset are left out
 * rather than written as null, and so are defaults such as the allow action. An optional that is
 * set is written even when its content is empty, which keeps "absent" and "empty" apart.
 */
#include "serialization/policy_value.h"

#include <algorithm>
#include <array>

namespace tarn::policy::serialization {
namespace {

Value text(std::string_view s) { return Value::string(std::string(s)); }

// Overload resolution picks the to_value for the element type, so one template serves both rules
// and argument selectors. An empty vector gives an empty sequence.
template <typename T>
Value sequence_of(const std::vector<T>& items) {
  Value out = Value::sequence();
  out.items.reserve(items.size());
  for (const auto& item : items) out.push(to_value(item));
  return out;
}

Value string_sequence(const std::vector<std::string>& items) {
  Value out = Value::sequence();
  out.items.reserve(items.size());
  for (const auto& item : items) out.push(Value::string(item));
  return out;
}

// `action` is written only for deny: allow is what an absent key reads as.
void add_action_and_precedence(Value& out, Action action,
                               const std::optional<std::int32_t>& precedence) {
  if (action == Action::Deny) out.add("action", to_value(action));
  // The test is for presence, not for value, so a precedence of 0 is written.
  if (precedence) out.add("precedence", Value::signed_integer(*precedence));
}

// Serves the sections whose `rules` is a vector. The key is written even when there are no rules,
// so such a section prints in compact JSON as {"rules":[]}.
template <typename Section>
Value rules_section(const Section& section) {
  return Value::mapping().add("rules", sequence_of(section.rules));
}

}  // namespace

Value to_value(Action action) { return text(to_string(action)); }
Value to_value(Direction direction) { return text(to_string(direction)); }
Value to_value(Transport transport) { return text(to_string(transport)); }
Value to_value(FileOperation operation) { return text(to_string(operation)); }

// Always in the order read, write, create, delete, rename, whatever order the file had.
Value to_value(FileOperations operations) {
  // An operation that is not in this list is dropped from the output without an error, so a new
  // one has to be added here as well. A set made of delete and read comes out as read, delete.
  constexpr std::array kOrder = {FileOperation::Read, FileOperation::Write, FileOperation::Create,
                                 FileOperation::Delete, FileOperation::Rename};
  Value out = Value::sequence();
  for (FileOperation op : kOrder) {
    if (operations.contains(op)) out.push(to_value(op));
  }
  return out;
}

Value to_value(const HostPattern& host) { return Value::string(host.to_string()); }

Value to_value(const Ports& ports) {
  // The unrestricted case is a word and not a list, so it has to be ruled out before the numbers
  // are read. Ports 80 and 443 give a sequence of two numbers.
  if (ports.is_all()) return text("all");
  Value out = Value::sequence();
  for (std::uint16_t port : ports.list()) out.push(Value::unsigned_integer(port));
  return out;
}

Value to_value(const EnvironmentAllow& allow) {
  if (std::holds_alternative<EnvironmentAllowAll>(allow)) return text("all");
  // Relies on the vector being the only other alternative: std::get throws when the variant holds
  // anything else.
  return string_sequence(std::get<std::vector<std::string>>(allow));
}

Value to_value(const ArgSelector& selector) {
  // std::visit needs a call operator for every alternative, so a new kind of selector does not
  // compile until it has one here. Kinds without data become bare words, the others a mapping
  // whose first key names the kind.
  struct Visitor {
    Value operator()(const ArgAny&) const { return text("any"); }
    Value operator()(const ArgAnyFlag&) const { return text("any_flag"); }
    Value operator()(const ArgAnyOption&) const { return text("any_option"); }
    Value operator()(const ArgAnyPositional&) const { return text("any_positional"); }
    Value operator()(const ArgFlag& s) const {
      return Value::mapping().add("flag", Value::string(s.flag));
    }
    Value operator()(const ArgOption& s) const {
      Value out = Value::mapping().add("option", Value::string(s.option));
      // An empty string that is set is still written; only an unset value drops the key.
      if (s.value) out.add("value", Value::string(*s.value));
      return out;
    }
    Value operator()(const ArgPositional& s) const {
      Value out = Value::mapping().add("positional", Value::string(s.positional));
      // Index 0 is written too, because the optional is tested and not the number.
      if (s.index) out.add("index", Value::unsigned_integer(*s.index));
      return out;
    }
  };
  return std::visit(Visitor{}, selector);
}

// No tag: the reader tells the three forms apart by their shape.
Value to_value(const Dependency& dependency) {
  struct Visitor {
    Value operator()(const VersionDep& d) const { return Value::string(d.version); }
    // Stays a mapping even when no registry is set, so it does not collapse into the bare string
    // that a VersionDep gives.
    Value operator()(const RegistryDep& d) const {
      Value out = Value::mapping().add("version", Value::string(d.version));
      if (d.registry) out.add("registry", Value::string(*d.registry));
      return out;
    }
    Value operator()(const LocalDep& d) const {
      return Value::mapping().add("path", Value::string(d.path));
    }
  };
  return std::visit(Visitor{}, dependency);
}

Value to_value(const Dependencies& dependencies) {
  Value out = Value::mapping();
  // Names become keys in the order in which entries() yields them; nothing is sorted here.
  for (const auto& [name, dependency] : dependencies.entries()) out.add(name, to_value(dependency));
  return out;
}

Value to_value(const PublishMetadata& publish) {
  Value out = Value::mapping();
  out.add("name", Value::string(publish.name));
  out.add("version", Value::string(publish.version));
  if (publish.description) out.add("description", Value::string(*publish.description));
  // A plain vector, not an optional, so an empty list of authors and no list at all are written
  // alike: without the key.
  if (!publish.authors.empty()) out.add("authors", string_sequence(publish.authors));
  if (publish.license) out.add("license", Value::string(*publish.license));
  if (publish.homepage) out.add("homepage", Value::string(*publish.homepage));
  if (publish.repository) out.add("repository", Value::string(*publish.repository));
  return out;
}

// Does not use add_action_and_precedence, because `operations` stands between the two keys here
// and the helper would write them side by side.
Value to_value(const FilesystemRule& rule) {
  Value out = Value::mapping().add("path", Value::string(rule.path));
  if (rule.action == Action::Deny) out.add("action", to_value(rule.action));
  if (!rule.operations.is_all()) out.add("operations", to_value(rule.operations));
  if (rule.precedence) out.add("precedence", Value::signed_integer(*rule.precedence));
  return out;
}

Value to_value(const NetworkRule& rule) {
  Value out = Value::mapping().add("host", to_value(rule.host));
  if (rule.transports) out.add("transports", to_value(*rule.transports));
  // In a rule, all ports are expressed by leaving the key out, so the word "all" from
  // to_value(Ports) does not appear here.
  if (!rule.ports.is_all()) out.add("ports", to_value(rule.ports));
  if (rule.direction) out.add("direction", to_value(*rule.direction));
  add_action_and_precedence(out, rule.action, rule.precedence);
  return out;
}

Value to_value(const ExecRule& rule) {
  Value out = Value::mapping().add("path", Value::string(rule.path));
  if (rule.subcommand) out.add("subcommand", Value::string(*rule.subcommand));
  // A set but empty list gives an empty sequence, which stays distinct from a rule without `args`.
  if (rule.args) out.add("args", sequence_of(*rule.args));
  add_action_and_precedence(out, rule.action, rule.precedence);
  return out;
}

Value to_value(const IoDeviceRule& rule) {
  Value out = Value::mapping().add("class", Value::string(rule.class_name));
  add_action_and_precedence(out, rule.action, rule.precedence);
  return out;
}

// The three parts are independent of each other. With none of them set the result is an empty
// mapping, which both writers print as {}.
Value to_value(const EnvironmentRules& rules) {
  Value out = Value::mapping();
  if (rules.allow) out.add("allow", to_value(*rules.allow));
  if (rules.deny) out.add("deny", string_sequence(*rules.deny));
  if (rules.set) {
    // A hash map has no order of its own; by name, the same document always gives the same
    // text, and a file read and written again comes out byte for byte the same.
    std::vector<const std::pair<const std::string, std::string>*> entries;
    entries.reserve(rules.set->size());
    // Stores addresses of the map's own elements, so sorting moves pointers and not strings. They
    // stay valid because the map is not changed before the loop below has copied both strings.
    for (const auto& entry : *rules.set) entries.push_back(&entry);
    // Names are unique as map keys, so there are no ties that could let the hash order show
    // through. The comparison goes by bytes: "PATH" comes before "home".
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    Value set = Value::mapping();
    for (const auto* entry : entries) set.add(entry->first, Value::string(entry->second));
    out.add("set", std::move(set));
  }
  return out;
}

Value to_value(const FilesystemPolicy& section) { return rules_section(section); }
Value to_value(const NetworkPolicy& section) { return rules_section(section); }
Value to_value(const ExecPolicy& section) { return rules_section(section); }
Value to_value(const IoDevicePolicy& section) { return rules_section(section); }
// `rules` is a single record here and not a list, so it becomes a mapping under the key and cannot
// go through rules_section.
Value to_value(const EnvironmentPolicy& section) {
  return Value::mapping().add("rules", to_value(section.rules));
}

// The schema version comes first and is written unconditionally. A section that is present but has
// no rules still appears with its key.
Value to_value(const Policy& policy) {
  Value out =
      Value::mapping().add("schema_version", Value::unsigned_integer(policy.schema_version));
  if (policy.publish) out.add("publish", to_value(*policy.publish));
  if (policy.dependencies) out.add("dependencies", to_value(*policy.dependencies));
  if (policy.files) out.add("files", to_value(*policy.files));
  if (policy.network) out.add("network", to_value(*policy.network));
  if (policy.exec) out.add("exec", to_value(*policy.exec));
  if (policy.environment) out.add("environment", to_value(*policy.environment));
  if (policy.io_devices) out.add("io_devices", to_value(*policy.io_devices));
  return out;
}

}  // namespace tarn::policy::serialization
