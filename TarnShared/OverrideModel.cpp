/*
 * Converts policy overrides to and from JSON, derives exec rules from an argument list and
 * describes rules as text. Writing visits the rule variant and wraps its record in an object keyed
 * by the case name; reading unwraps the same layers and picks the matching reader. Decoding stops
 * at the first error and returns it to the caller unchanged. The text tables at the top serve both
 * directions, so enumerators, JSON and descriptions stay in step.
 */
#include "TarnShared/OverrideModel.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace tarn {
namespace {

// Each table is indexed by the numeric value of its enumeration, so the entries must keep the
// enumerators' order. The action, operation and lifetime texts are also the JSON spelling:
// changing one makes previously written overrides unreadable.
constexpr std::string_view kActions[] = {"allow", "deny"};
constexpr std::string_view kOperations[] = {"read", "write", "create", "delete", "rename"};
constexpr std::string_view kDirections[] = {"inbound", "outbound"};
constexpr std::string_view kLifetimes[] = {"once", "session", "permanent"};

// The match is exact and case-sensitive, so "Allow" yields nullopt. The position found becomes the
// enumerator: "write" is entry 1 of kOperations and gives the FileOperation with value 1.
template <typename E, std::size_t N>
std::optional<E> fromText(const std::string_view (&texts)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

using ordered_json = nlohmann::ordered_json;

// Writes compact JSON. The replace handler substitutes U+FFFD for invalid UTF-8, such as in a path
// holding arbitrary bytes, where the default handler would throw.
std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json strings(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json j = ordered_json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

// Writes the record of one rule, with keys in the order they are assigned. An unset optional
// leaves its key out, while a set but empty list or map is written as empty, so a reader can tell
// the two apart.
struct RuleWriter {
  ordered_json operator()(const FilesystemRule& r) const {
    ordered_json j;
    j["path"] = r.path;
    j["action"] = rawValue(r.action);
    if (r.operation) j["operation"] = rawValue(*r.operation);
    return j;
  }
  ordered_json operator()(const NetworkRule& r) const {
    ordered_json j;
    j["host"] = r.host;
    j["action"] = rawValue(r.action);
    if (r.ports) {
      j["ports"] = ordered_json::array();
      for (auto p : *r.ports) j["ports"].push_back(p);
    }
    if (r.maxOutboundBytes) j["maxOutboundBytes"] = *r.maxOutboundBytes;
    if (r.maxInboundBytes) j["maxInboundBytes"] = *r.maxInboundBytes;
    if (r.paths) {
      j["paths"] = ordered_json::array();
      for (const auto& p : *r.paths) {
        ordered_json e;
        e["path"] = p.path;
        e["action"] = rawValue(p.action);
        j["paths"].push_back(std::move(e));
      }
    }
    return j;
  }
  ordered_json operator()(const ExecRule& r) const {
    ordered_json j;
    j["path"] = r.path;
    j["action"] = rawValue(r.action);
    if (r.denyFlags) j["denyFlags"] = strings(*r.denyFlags);
    if (r.denyOptions) j["denyOptions"] = strings(*r.denyOptions);
    if (r.subcommands) {
      j["subcommands"] = ordered_json::object();
      for (const auto& [name, sub] : *r.subcommands) {
        // Created as an object so that a subcommand with no settings is written as {} and not as
        // null.
        ordered_json s = ordered_json::object();
        if (sub.action) s["action"] = rawValue(*sub.action);
        if (sub.denyFlags) s["denyFlags"] = strings(*sub.denyFlags);
        if (sub.denyOptions) s["denyOptions"] = strings(*sub.denyOptions);
        j["subcommands"][name] = std::move(s);
      }
    }
    return j;
  }
  ordered_json operator()(const IoDeviceRule& r) const {
    ordered_json j;
    j["deviceClass"] = r.deviceClass;
    j["action"] = rawValue(r.action);
    return j;
  }
};

// Indexed by the variant index of OverrideRule, so the order must be that of its alternatives.
// readRule looks for the same names.
constexpr std::string_view kRuleCases[] = {"filesystem", "network", "exec", "ioDevice"};

// A string-valued enumeration member: a wrong text is corrupt data.
template <typename E, std::size_t N>
Decoded<E> readEnum(const JSONObjectReader& r, std::string_view key,
                    const std::string_view (&texts)[N], std::string_view typeName) {
  // A failure to read the string itself is passed on as it is. A string outside the table, such as
  // "block" for an action, becomes a dataCorrupted error naming the type and the text.
  auto text = r.string(key);
  if (!text) return tl::unexpected(text.error());
  if (auto e = fromText<E>(texts, *text)) return *e;
  return tl::unexpected(
      r.error(DecodingError::Kind::dataCorrupted, key,
              fmt::format("Cannot initialize {} from invalid String value {}", typeName, *text)));
}

template <typename E, std::size_t N>
Decoded<std::optional<E>> readOptionalEnum(const JSONObjectReader& r, std::string_view key,
                                           const std::string_view (&texts)[N],
                                           std::string_view typeName) {
  // Only absence gives an empty optional; a key that is present with an unknown text is still an
  // error, so a misspelt operation cannot turn into a rule without one.
  if (r.present(key) == nullptr) return std::optional<E>();
  auto e = readEnum<E>(r, key, texts, typeName);
  if (!e) return tl::unexpected(e.error());
  return std::optional<E>(*e);
}

Decoded<PolicyAction> readAction(const JSONObjectReader& r) {
  return readEnum<PolicyAction>(r, "action", kActions, "PolicyAction");
}

Decoded<OverrideRule> readFilesystem(const JSONObjectReader& r) {
  auto path = r.string("path");
  if (!path) return tl::unexpected(path.error());
  auto action = readAction(r);
  if (!action) return tl::unexpected(action.error());
  auto operation = readOptionalEnum<FileOperation>(r, "operation", kOperations, "FileOperation");
  if (!operation) return tl::unexpected(operation.error());
  return FilesystemRule{std::move(*path), *action, *operation};
}

// Reads the list of per-path policies of a network rule. An unset optional means the key was
// absent, an empty vector that the list was empty. One bad element fails the whole list.
Decoded<std::optional<std::vector<PathPolicy>>> readPaths(const JSONObjectReader& r) {
  const nlohmann::json* v = r.present("paths");
  if (v == nullptr) return std::optional<std::vector<PathPolicy>>();
  if (!v->is_array()) {
    return tl::unexpected(r.error(
        DecodingError::Kind::typeMismatch, "paths",
        "Expected to decode Array<Any> but found " + jsonTypeDescription(*v) + " instead."));
  }
  std::vector<PathPolicy> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto path = r.pathTo("paths");
    // Extends the location reported in errors with the zero-based position, so a fault in the
    // second element is reported under "Index 1".
    path.push_back("Index " + std::to_string(i));
    auto e = JSONObjectReader::of((*v)[i], std::move(path));
    if (!e) return tl::unexpected(e.error());
    auto p = e->string("path");
    if (!p) return tl::unexpected(p.error());
    auto action = readAction(*e);
    if (!action) return tl::unexpected(action.error());
    out.push_back(PathPolicy{std::move(*p), *action});
  }
  return std::optional<std::vector<PathPolicy>>(std::move(out));
}

Decoded<OverrideRule> readNetwork(const JSONObjectReader& r) {
  auto host = r.string("host");
  if (!host) return tl::unexpected(host.error());
  auto action = readAction(r);
  if (!action) return tl::unexpected(action.error());
  auto ports = r.optionalIntegerList<std::uint16_t>("ports");
  if (!ports) return tl::unexpected(ports.error());
  auto out = r.optionalInteger<std::uint64_t>("maxOutboundBytes");
  if (!out) return tl::unexpected(out.error());
  auto in = r.optionalInteger<std::uint64_t>("maxInboundBytes");
  if (!in) return tl::unexpected(in.error());
  auto paths = readPaths(r);
  if (!paths) return tl::unexpected(paths.error());
  // Both byte limits have the same type, so swapping them here would still compile; outbound has
  // to stay before inbound, as the fields of NetworkRule are. The same care applies to flags and
  // options in the subcommand and exec readers.
  return NetworkRule{std::move(*host), *action, std::move(*ports), *out, *in, std::move(*paths)};
}

Decoded<SubcommandPolicy> readSubcommand(const JSONObjectReader& r) {
  // Unlike in the rules themselves, the action is optional here, matching RuleWriter, which leaves
  // out an unset one.
  auto action = readOptionalEnum<PolicyAction>(r, "action", kActions, "PolicyAction");
  if (!action) return tl::unexpected(action.error());
  auto flags = r.optionalStringList("denyFlags");
  if (!flags) return tl::unexpected(flags.error());
  auto options = r.optionalStringList("denyOptions");
  if (!options) return tl::unexpected(options.error());
  return SubcommandPolicy{*action, std::move(*flags), std::move(*options)};
}

Decoded<OverrideRule> readExec(const JSONObjectReader& r) {
  auto path = r.string("path");
  if (!path) return tl::unexpected(path.error());
  auto action = readAction(r);
  if (!action) return tl::unexpected(action.error());
  auto flags = r.optionalStringList("denyFlags");
  if (!flags) return tl::unexpected(flags.error());
  auto options = r.optionalStringList("denyOptions");
  if (!options) return tl::unexpected(options.error());
  std::optional<std::map<std::string, SubcommandPolicy>> subcommands;
  if (const nlohmann::json* v = r.present("subcommands")) {
    auto map = JSONObjectReader::of(*v, r.pathTo("subcommands"));
    if (!map) return tl::unexpected(map.error());
    // The map is created before the loop so that an empty object decodes to an empty map, distinct
    // from an absent key.
    subcommands.emplace();
    for (const auto& [name, value] : v->items()) {
      // The subcommand's name joins the error location, so a failure points at the entry it came
      // from.
      auto entry = JSONObjectReader::of(value, map->pathTo(name));
      if (!entry) return tl::unexpected(entry.error());
      auto sub = readSubcommand(*entry);
      if (!sub) return tl::unexpected(sub.error());
      subcommands->emplace(name, std::move(*sub));
    }
  }
  return ExecRule{std::move(*path), *action, std::move(*flags), std::move(*options),
                  std::move(subcommands)};
}

Decoded<OverrideRule> readIoDevice(const JSONObjectReader& r) {
  auto deviceClass = r.string("deviceClass");
  if (!deviceClass) return tl::unexpected(deviceClass.error());
  auto action = readAction(r);
  if (!action) return tl::unexpected(action.error());
  return IoDeviceRule{std::move(*deviceClass), *action};
}

// Unwraps a rule of the form {"filesystem": {"_0": {...}}}: the single key selects the case and
// "_0" holds its record. The final return stands for "ioDevice", so a new case needs an entry in
// the list below and its own branch before that return.
Decoded<OverrideRule> readRule(const JSONObjectReader& outer) {
  auto name = outer.singleCase({"filesystem", "network", "exec", "ioDevice"});
  if (!name) return tl::unexpected(name.error());
  auto caseObject = outer.object(*name);
  if (!caseObject) return tl::unexpected(caseObject.error());
  auto record = caseObject->object("_0");
  if (!record) return tl::unexpected(record.error());
  if (*name == "filesystem") return readFilesystem(*record);
  if (*name == "network") return readNetwork(*record);
  if (*name == "exec") return readExec(*record);
  return readIoDevice(*record);
}

Decoded<RuleLifetime> readLifetime(const JSONObjectReader& outer) {
  auto name = outer.singleCase({"once", "session", "permanent"});
  if (!name) return tl::unexpected(name.error());
  auto content = outer.object(*name);  // must be an object; what it holds does not matter
  if (!content) return tl::unexpected(content.error());
  // Dereferenced without a check, which relies on the names given to singleCase all appearing in
  // kLifetimes. A name added only to the list above would leave an empty optional here.
  return *fromText<RuleLifetime>(kLifetimes, *name);
}

// Unicode letters (Alphabetic) and numbers (any numeric type), and marks that follow them.
bool validSubcommand(std::string_view text) {
  // ICU's macros read bytes as unsigned values. U8_NEXT moves i past a whole code point, so the
  // loop tests characters and not bytes.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  bool previousValid = false;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8, which rejects the whole text.
    if (c < 0) return false;
    const bool word = c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                      u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    const bool mark = (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
    // A mark that is not itself alphabetic needs an accepted character before it: "e" followed by
    // U+0301 passes, a leading U+0301 does not. Characters such as "/", "." and "=" are refused
    // anywhere. An empty text never enters the loop and would pass, which is why fromArgs tests
    // for it separately.
    if (!word && !(mark && previousValid)) return false;
    previousValid = true;
  }
  return true;
}

}  // namespace

// These lookups do not check the range, so the value must be a declared enumerator; text from
// outside goes through the FromRawValue functions, which return nullopt when nothing matches.
std::string_view rawValue(PolicyAction a) noexcept { return kActions[static_cast<int>(a)]; }
std::string_view rawValue(FileOperation o) noexcept { return kOperations[static_cast<int>(o)]; }
std::string_view rawValue(NetworkDirection d) noexcept { return kDirections[static_cast<int>(d)]; }
std::string_view description(NetworkDirection d) noexcept { return rawValue(d); }
std::string_view description(RuleLifetime l) noexcept { return kLifetimes[static_cast<int>(l)]; }

std::optional<PolicyAction> policyActionFromRawValue(std::string_view text) noexcept {
  return fromText<PolicyAction>(kActions, text);
}
std::optional<FileOperation> fileOperationFromRawValue(std::string_view text) noexcept {
  return fromText<FileOperation>(kOperations, text);
}
std::optional<NetworkDirection> networkDirectionFromRawValue(std::string_view text) noexcept {
  return fromText<NetworkDirection>(kDirections, text);
}

// Builds a rule for an executable and, where the arguments name one, its subcommand. Element 0 is
// skipped, and the first later argument without a leading "-" is the only candidate. {"git",
// "--no-pager", "push"} gives a rule with the subcommand "push"; {"ls", "/tmp"} gives one without
// subcommands, because "/" is not accepted in a name.
ExecRule ExecRule::fromArgs(std::string path, const std::vector<std::string>& args,
                            PolicyAction action) {
  ExecRule rule{std::move(path), action, std::nullopt, std::nullopt, std::nullopt};
  if (args.size() < 2) return rule;
  const std::string* candidate = nullptr;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) {
      candidate = &args[i];
      break;
    }
  }
  // An empty argument does not start with "-", so it can be the candidate and end the search; the
  // rule then stays without subcommands.
  if (candidate == nullptr || candidate->empty() || !validSubcommand(*candidate)) return rule;
  // The subcommand gets the same action as the rule itself, with no flag or option lists.
  rule.subcommands = std::map<std::string, SubcommandPolicy>{
      {*candidate, SubcommandPolicy{action, std::nullopt, std::nullopt}}};
  return rule;
}

// Gives a one-line summary that leaves out some details, such as byte limits, path policies and
// denied flags, so it cannot stand in for the JSON form.
std::string describe(const OverrideRule& rule) {
  struct Visitor {
    std::string operator()(const FilesystemRule& r) const {
      return fmt::format("filesystem(path: {}, action: {}, operation: {})", r.path,
                         rawValue(r.action), r.operation ? rawValue(*r.operation) : "all");
    }
    std::string operator()(const NetworkRule& r) const {
      std::string ports = "all";
      // An empty port list reads "all", just like an absent one; ports 80 and 443 read "80,443".
      if (r.ports && !r.ports->empty()) ports = fmt::format("{}", fmt::join(*r.ports, ","));
      return fmt::format("network(host: {}, action: {}, ports: {})", r.host, rawValue(r.action),
                         ports);
    }
    std::string operator()(const ExecRule& r) const {
      std::string sub = "none";
      // Names only the first subcommand in key order, even when the rule holds several.
      if (r.subcommands && !r.subcommands->empty()) sub = r.subcommands->begin()->first;
      return fmt::format("exec(path: {}, action: {}, subcommand: {})", r.path, rawValue(r.action),
                         sub);
    }
    std::string operator()(const IoDeviceRule& r) const {
      return fmt::format("ioDevice(class: {}, action: {})", r.deviceClass, rawValue(r.action));
    }
  };
  return std::visit(Visitor{}, rule);
}

// Produces, for example, {"action": "deny", "lifetime": {"once": {}}, "rule": {"exec": {"_0":
// {...}}}, "timestamp": ...}. decodePolicyOverride expects this nesting, so both must change
// together.
nlohmann::ordered_json toJSON(const PolicyOverride& o) {
  ordered_json j;
  j["action"] = rawValue(o.action);
  j["lifetime"] = ordered_json::object();
  // The lifetime is carried by the key alone; its value is an empty object because readLifetime
  // requires an object there.
  j["lifetime"][std::string(description(o.lifetime))] = ordered_json::object();
  ordered_json inner;
  inner["_0"] = std::visit(RuleWriter{}, o.rule);
  j["rule"] = ordered_json::object();
  j["rule"][std::string(kRuleCases[o.rule.index()])] = std::move(inner);
  j["timestamp"] = o.timestamp.timeIntervalSinceReferenceDate;
  // Left out when unset, which the decoder accepts because it reads the reason as optional.
  if (o.reason) j["reason"] = *o.reason;
  return j;
}

std::string encodePolicyOverride(const PolicyOverride& o) { return dump(toJSON(o)); }

// Reverses encodePolicyOverride. Fields are checked in a fixed order, so with several faults the
// error tells of the earliest: action, lifetime, rule, timestamp, then reason. The override is
// built only after all of them have been read, so a caller never receives a partly filled one.
Decoded<PolicyOverride> decodePolicyOverride(std::string_view json) {
  auto document = parseJSONDocument(json);
  if (!document) return tl::unexpected(document.error());
  auto r = JSONObjectReader::of(*document);
  if (!r) return tl::unexpected(r.error());
  auto action = readAction(*r);
  if (!action) return tl::unexpected(action.error());
  auto lifetimeObject = r->object("lifetime");
  if (!lifetimeObject) return tl::unexpected(lifetimeObject.error());
  auto lifetime = readLifetime(*lifetimeObject);
  if (!lifetime) return tl::unexpected(lifetime.error());
  auto ruleObject = r->object("rule");
  if (!ruleObject) return tl::unexpected(ruleObject.error());
  auto rule = readRule(*ruleObject);
  if (!rule) return tl::unexpected(rule.error());
  auto timestamp = r->number("timestamp");
  if (!timestamp) return tl::unexpected(timestamp.error());
  auto reason = r->optionalString("reason");
  if (!reason) return tl::unexpected(reason.error());
  return PolicyOverride{*action, *lifetime, std::move(*rule), Date{*timestamp}, std::move(*reason)};
}

}  // namespace tarn
