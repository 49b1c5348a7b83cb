/*
 * Builds the schema document as a tree of JSON values and prints it as text. Small helpers at the
 * top produce schema fragments (references, closed objects, word lists), definitions() combines
 * them into a table of named types, and policy_schema() sets that table under a root object whose
 * sections point into it by "$ref". No state is shared: each call builds the tree anew from
 * constants. The shapes mirror what the YAML reader accepts, so a change to a field there usually
 * needs its counterpart here.
 */
#include "schema/json_schema.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::policy {
namespace {

// Object members sort by name (std::map), which gives "properties" and "definitions" their
// order; the order of keywords within one schema is free.
using nlohmann::json;

constexpr const char* kMetaSchema = "http://json-schema.org/draft-07/schema#";

// The name must be a key that definitions() sets, or the reference leads nowhere; nothing checks
// this while the tree is built.
json ref(const std::string& name) { return json{{"$ref", "#/definitions/" + name}}; }

json typed(const char* type) { return json{{"type", type}}; }

// Takes the schema by value, so a temporary is extended in place and a caller's own object stays
// unchanged.
json described(json schema, const char* description) {
  schema["description"] = description;
  return schema;
}

// An optional value admits null beside its type.
json nullable(const char* type) { return json{{"type", json::array({type, "null"})}}; }

// A reference takes no sibling keywords, so one with a description goes into an "allOf".
json described_ref(const std::string& name, const char* description) {
  return json{{"description", description}, {"allOf", json::array({ref(name)})}};
}

// The description stands beside the anyOf and not beside the reference. The null branch
// corresponds to read_optional and read_optional_enum in the reader, which treat null like an
// absent key.
json nullable_ref(const std::string& name, const char* description) {
  return json{{"description", description}, {"anyOf", json::array({ref(name), typed("null")})}};
}

// The width of the integer shows only in the format name; the schema itself states just the lower
// bound. The reader's read_int applies the upper one, so 65535 is the last port it takes.
json unsigned_integer(const char* format) {
  return json{{"type", "integer"}, {"format", format}, {"minimum", 0.0}};
}

json array_of(json items) { return json{{"type", "array"}, {"items", std::move(items)}}; }

// An object that admits the listed properties and no others, as read_record does when it refuses
// unknown keys. A null description is left out, which the argument selector forms rely on, and an
// empty required list is left out too.
json record(const char* description, json properties, std::vector<std::string> required) {
  json out = json{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (description) out["description"] = description;
  if (!required.empty()) {
    // The library sorts object members but keeps arrays as given, so the name order of "required"
    // has to be made here.
    std::sort(required.begin(), required.end());
    out["required"] = required;
  }
  return out;
}

// Starting from json::array() guarantees a list even for a single word: {"all"} becomes ["all"],
// whereas braces around one value can be read as that value alone.
json words(std::initializer_list<const char*> list) {
  json out = json::array();
  for (const char* word : list) out.push_back(word);
  return out;
}

json word_enum(const char* description, std::initializer_list<const char*> list) {
  return json{{"description", description}, {"type", "string"}, {"enum", words(list)}};
}

// "all", or a list of items.
json string_or_array(json item_schema) {
  return json{{"anyOf", json::array({json{{"type", "string"}, {"enum", words({"all"})}},
                                     array_of(std::move(item_schema))})}};
}

// Shared by the rule types so that their wording stays the same. Null is not admitted, in line
// with the reader, which takes an action through read_enum and not through read_optional_enum.
json action_property() {
  return described_ref("Action", "Action to take when this rule matches. Defaults to `allow`.");
}

// Null is admitted here, because read_precedence takes it as no override.
json precedence_property() {
  return described(json{{"type", json::array({"integer", "null"})}, {"format", "int32"}},
                   "Manual precedence override (higher = evaluated first)");
}

// The schema side of the reader's read_section: an object whose single, required key "rules" lists
// references to the given rule type. With "ExecRule" the items become {"$ref":
// "#/definitions/ExecRule"}.
json rules_section(const char* description, const std::string& rule) {
  return record(description, json{{"rules", array_of(ref(rule))}}, {"rules"});
}

// Seven forms: four fixed words and three objects. "oneOf" wants exactly one match, which holds
// because the objects are closed and each requires a different key. {"flag": "-v", "option": "-o"}
// therefore fits none of them.
json arg_selector() {
  json forms = json::array();
  for (const char* word : {"any", "any_flag", "any_option", "any_positional"}) {
    forms.push_back(json{{"type", "string"}, {"enum", words({word})}});
  }
  forms.push_back(record(nullptr, json{{"flag", typed("string")}}, {"flag"}));
  // "value" is accepted only beside "option", and "index" only beside "positional", as in the
  // checks at the end of the reader's read_selector.
  forms.push_back(
      record(nullptr, json{{"option", typed("string")}, {"value", typed("string")}}, {"option"}));
  forms.push_back(record(nullptr,
                         json{{"positional", typed("string")}, {"index", unsigned_integer("uint")}},
                         {"positional"}));
  return json{{"oneOf", std::move(forms)}};
}

// Each key set here is a possible target of ref(). The order of the assignments has no effect on
// the output, since members are sorted by name, so an entry may refer to one that is set further
// down.
json definitions() {
  json d = json::object();
  d["Action"] = word_enum("Action to take for a matching rule.", {"allow", "deny"});
  d["Direction"] = word_enum("Network traffic direction.", {"inbound", "outbound"});
  d["Transport"] = word_enum("Transport protocol for network rules.", {"tcp", "udp", "all"});
  d["FileOperation"] = word_enum("File operations that can be controlled.",
                                 {"read", "write", "create", "delete", "rename"});
  // An empty list is valid, and the reader takes it as all operations.
  d["FileOperations"] = array_of(ref("FileOperation"));
  // The schema accepts any string; the form of the pattern is checked when the reader calls
  // HostPattern::from_str.
  d["HostPattern"] = described(typed("string"), "hostname, IP address, or CIDR pattern");
  d["Ports"] = string_or_array(unsigned_integer("uint16"));
  d["EnvironmentAllow"] = string_or_array(typed("string"));
  d["ArgSelector"] = arg_selector();

  // The optional texts admit null, but "authors" must be a list when given, since the reader takes
  // it through read_string_list, which has no null case.
  d["PublishMetadata"] = record(
      "Metadata for publishing a policy to the registry.",
      json{
          {"name", described(json{{"type", "string"}, {"pattern", "^[a-z0-9-]+(/[a-z0-9-]+)?$"}},
                             "Unique identifier (lowercase, hyphens, optional namespace: "
                             "author/name)")},
          {"version", described(typed("string"), "SemVer version")},
          {"description", described(nullable("string"), "Human-readable description")},
          {"authors", described(array_of(typed("string")), "List of authors")},
          {"license", described(nullable("string"), "SPDX license identifier")},
          {"homepage", described(nullable("string"), "Homepage URL")},
          {"repository", described(nullable("string"), "Repository URL")},
      },
      {"name", "version"});

  // A string, or one of two closed objects told apart by their required key. An object that holds
  // both "version" and "path" fits neither, because each object refuses the other's key.
  d["Dependency"] =
      json{{"description", "A single dependency: either a registry or local dependency."},
           {"anyOf",
            json::array(
                {described(typed("string"), "Short form: just a version string (e.g., `\"1.0\"`)"),
                 described_ref("RegistryDep",
                               "Expanded registry dep with version and optional custom registry"),
                 described_ref("LocalDep", "Local dependency with a file path")})}};
  d["RegistryDep"] = record(
      "A registry dependency with an explicit version field.",
      json{{"version", described(typed("string"), "SemVer version requirement (e.g., `\"^1.0\"`)")},
           {"registry", described(nullable("string"), "Optional custom registry URL")}},
      {"version"});
  d["LocalDep"] =
      record("A local file-path dependency.",
             json{{"path", described(typed("string"), "Relative path to the local policy file")}},
             {"path"});

  d["FilesystemPolicy"] = rules_section("Filesystem access policy.", "FilesystemRule");
  d["NetworkPolicy"] = rules_section("Network access policy.", "NetworkRule");
  d["ExecPolicy"] = rules_section("Process execution policy.", "ExecRule");
  d["IoDevicePolicy"] = rules_section("IOKit device access policy.", "IoDeviceRule");
  // Built with record() and not with rules_section(), because "rules" is a single object here and
  // not a list.
  d["EnvironmentPolicy"] = record("Environment variable access policy.",
                                  json{{"rules", ref("EnvironmentRules")}}, {"rules"});

  // Only the path is required. The other keys have defaults, which the descriptions state for
  // whoever edits a policy file.
  d["FilesystemRule"] =
      record("A rule controlling filesystem access.",
             json{{"path", described(typed("string"),
                                     "Path pattern with support for $CWD, $HOME, "
                                     "$TARN_SESSION_ID, ~, ., *, and **)")},
                  {"action", action_property()},
                  {"operations", described_ref("FileOperations",
                                               "Operations this rule applies to. Defaults to all "
                                               "operations.")},
                  {"precedence", precedence_property()}},
             {"path"});
  // A rule without `ports` covers every port.
  d["NetworkRule"] = record(
      "A rule controlling network access.",
      json{
          {"host",
           described_ref("HostPattern", "Host pattern (supports wildcards like *.example.com)")},
          {"transports", nullable_ref("Transport", "Transport protocol. Defaults to `all`.")},
          {"ports", described_ref("Ports", "Ports this rule applies to. Defaults to all ports.")},
          {"direction",
           nullable_ref("Direction", "Traffic direction (inbound, outbound, or both if omitted).")},
          {"action", action_property()},
          {"precedence", precedence_property()}},
      {"host"});
  // "args" spells out its type instead of using array_of(), which has no way to admit null.
  d["ExecRule"] = record(
      "A rule controlling process execution.",
      json{{"path", described(typed("string"),
                              "Process path pattern (e.g., \"/usr/bin/**\" or \"**/python3\").")},
           {"subcommand", described(nullable("string"),
                                    "Subcommand literal(s) to match. Multi-word subcommands (e.g., "
                                    "\"workflow run\") match sequential tokens.")},
           {"args",
            described(json{{"type", json::array({"array", "null"})}, {"items", ref("ArgSelector")}},
                      "Argument selectors. Rule matches if ANY selector matches (OR "
                      "logic). If omitted or empty, arguments are not part of the rule's "
                      "selector.")},
           {"action", action_property()},
           {"precedence", precedence_property()}},
      {"path"});
  d["IoDeviceRule"] =
      record("A rule controlling IOKit device access.",
             json{{"class", described(typed("string"),
                                      "IOKit user client class pattern (supports wildcards like "
                                      "\"AppleGPU*\", \"*USB*\").")},
                  {"action", action_property()},
                  {"precedence", precedence_property()}},
             {"class"});
  // Deny patterns apply whatever `allow` holds, and without it.
  d["EnvironmentRules"] = record(
      "Environment variable rules.",
      json{{"allow", nullable_ref("EnvironmentAllow",
                                  "Environment variables to pass through to the sandbox. Can be a "
                                  "list of variable names or \"all\" to pass all variables.")},
           {"deny",
            described(json{{"type", json::array({"array", "null"})}, {"items", typed("string")}},
                      "Environment variables to deny access to the sandbox. Applies "
                      "with any `allow` value, or without one.")},
           {"set", described(json{{"type", json::array({"object", "null"})},
                                  {"additionalProperties", typed("string")}},
                             "Environment variables to inject into the sandbox.")}},
      {});
  return d;
}

// "schema_version" is the one required key; each other section may be missing or null.
json policy_schema() {
  json root = record(
      "Top-level policy structure.",
      json{{"schema_version",
            described(unsigned_integer("uint32"), "Policy schema version (currently must be 1)")},
           {"publish",
            nullable_ref("PublishMetadata", "Publish metadata (only for publishable policies)")},
           {"dependencies", described(json{{"type", json::array({"object", "null"})},
                                           {"additionalProperties", ref("Dependency")}},
                                      "Policy dependencies (registry and local)")},
           {"files", nullable_ref("FilesystemPolicy", "Filesystem access rules")},
           {"network", nullable_ref("NetworkPolicy", "Network access rules")},
           {"exec", nullable_ref("ExecPolicy", "Process execution rules")},
           {"environment", nullable_ref("EnvironmentPolicy", "Environment variable rules")},
           {"io_devices", nullable_ref("IoDevicePolicy", "IOKit device access rules")}},
      {"schema_version"});
  // These three belong to the document as a whole, so they are added after record() has built the
  // object. "$" sorts before letters, which puts "$schema" first in the output.
  root["$schema"] = kMetaSchema;
  root["title"] = "Policy";
  root["definitions"] = definitions();
  return root;
}

}  // namespace

std::string generate_json_schema() {
  try {
    // The arguments ask for an indent of two spaces, leave non-ASCII text unescaped, and replace
    // invalid UTF-8 instead of throwing.
    return policy_schema().dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    // The schema is built from constants: no input of the user can get here.
    std::fputs("Failed to serialize schema\n", stderr);
    // The function returns a plain string and has no way to report an error, so a failure ends the
    // process.
    std::abort();
  }
}

}  // namespace tarn::policy
