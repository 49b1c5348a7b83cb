/*
 * Checks the JSON Schema text that generate_json_schema returns for policy documents. Each test
 * generates and parses the text anew, then looks at one level of it: the root object, the
 * definitions with a recursive walk over the whole tree, the handling of optional values and
 * references, or the exact shape of unions and enumerations. The raw text is examined as well
 * where parsing would hide a difference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/json_schema.h"

namespace tarn::policy {
namespace {

// Keeps the members in text order, so the order the schema is written in can be checked (and
// compared objects must list their members in that order).
using Json = nlohmann::ordered_json;

// Parsing throws on malformed text, so a schema that is not valid JSON fails the calling test
// before anything is compared.
Json schema() { return Json::parse(generate_json_schema()); }

// Returns the names in the order of the text. With an object type that sorts its members, the
// order checks below would pass whatever the generator wrote.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(JsonSchema, RootDescribesThePolicy) {
  const std::string text = generate_json_schema();
  EXPECT_TRUE(text.starts_with("{\n  \"")) << "pretty-printed with two spaces";
  const Json root = Json::parse(text);
  EXPECT_EQ(root["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(root["title"], "Policy");
  EXPECT_EQ(root["description"], "Top-level policy structure.");
  EXPECT_EQ(root["type"], "object");
  EXPECT_EQ(root["required"], Json::array({"schema_version"}));
  EXPECT_EQ(root["additionalProperties"], false);
  EXPECT_EQ(keys_of(root["properties"]),
            (std::vector<std::string>{"dependencies", "environment", "exec", "files", "io_devices",
                                      "network", "publish", "schema_version"}));
  EXPECT_EQ(root["properties"]["schema_version"],
            Json::parse(R"js({"description":"Policy schema version (currently must be 1)",)js"
                        R"js("format":"uint32","minimum":0.0,"type":"integer"})js"));
  // Parsed numbers compare by value, so 0 and 0.0 would both satisfy the check above. The spelling
  // can be seen in the raw text alone.
  EXPECT_NE(text.find("\"minimum\": 0.0"), std::string::npos);
}

TEST(JsonSchema, ListsEveryDefinitionOnceInNameOrder) {
  const Json root = schema();
  // The complete list is compared, so a new definition has to be entered here at its place in the
  // order.
  EXPECT_EQ(keys_of(root["definitions"]),
            (std::vector<std::string>{
                "Action",           "ArgSelector",       "Dependency",       "Direction",
                "EnvironmentAllow", "EnvironmentPolicy", "EnvironmentRules", "ExecPolicy",
                "ExecRule",         "FileOperation",     "FileOperations",   "FilesystemPolicy",
                "FilesystemRule",   "HostPattern",       "IoDevicePolicy",   "IoDeviceRule",
                "LocalDep",         "NetworkPolicy",     "NetworkRule",      "Ports",
                "PublishMetadata",  "RegistryDep",       "Transport"}));

  // Every reference resolves; every record's properties and required names are in name order.
  std::function<void(const Json&)> check = [&](const Json& node) {
    if (node.is_object()) {
      if (node.contains("$ref")) {
        const std::string ref = node["$ref"];
        // A failed ASSERT leaves this call of the lambda, not the test, so the walk goes on with
        // other nodes. It also guards the substr below, which throws when the text is shorter than
        // the offset.
        ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
        // 14 is the length of `#/definitions/`, so `#/definitions/Ports` is looked up as `Ports`.
        EXPECT_TRUE(root["definitions"].contains(ref.substr(14))) << ref;
      }
      if (node.contains("properties")) {
        auto keys = keys_of(node["properties"]);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        // Records must be closed to unknown names. Maps with free keys, such as `set` in
        // EnvironmentRules, have no `properties` and do not come through here.
        EXPECT_EQ(node["additionalProperties"], false);
      }
      if (node.contains("required")) {
        auto required = node["required"].get<std::vector<std::string>>();
        EXPECT_TRUE(std::is_sorted(required.begin(), required.end()));
      }
      // Defaults are told in the descriptions, as in "Defaults to all ports.", and not through the
      // `default` keyword.
      EXPECT_FALSE(node.contains("default"));
    }
    if (node.is_structured()) {
      // Arrays are walked too, with their indexes as keys, so branches inside `anyOf`, `allOf` and
      // `oneOf` are reached.
      for (const auto& [key, value] : node.items()) check(value);
    }
  };
  check(root);
}

TEST(JsonSchema, OptionalValuesAdmitNullAndReferencesCarryDescriptions) {
  // This has to be a copy: the parsed document is a temporary that ends with this statement, and
  // the references taken below point into `d`.
  const Json d = schema()["definitions"];
  const Json& network = d["NetworkRule"]["properties"];
  EXPECT_EQ(network["transports"],
            Json::parse(R"({"anyOf":[{"$ref":"#/definitions/Transport"},{"type":"null"}],)"
                        R"("description":"Transport protocol. Defaults to `all`."})"));
  // Draft-07 ignores keywords that stand beside `$ref`. Wrapping the reference in a one-element
  // `allOf` keeps the description in force.
  EXPECT_EQ(network["host"]["allOf"], Json::parse(R"([{"$ref":"#/definitions/HostPattern"}])"));
  EXPECT_EQ(network["host"]["description"], "Host pattern (supports wildcards like *.example.com)");
  // A rule without ports covers every port: the description says what the reader does.
  EXPECT_EQ(network["ports"]["description"], "Ports this rule applies to. Defaults to all ports.");
  EXPECT_EQ(d["NetworkRule"]["required"], Json::array({"host"}));
  // A plain type admits null by listing it in `type`; a reference needs the `anyOf` form seen for
  // `transports`.
  EXPECT_EQ(network["precedence"]["type"], Json::array({"integer", "null"}));
  EXPECT_EQ(network["precedence"]["format"], "int32");

  EXPECT_EQ(d["ExecRule"]["properties"]["args"]["type"], Json::array({"array", "null"}));
  EXPECT_EQ(d["EnvironmentRules"]["properties"]["set"]["additionalProperties"]["type"], "string");
  // When no member is mandatory the `required` key is left out, not written as an empty list.
  EXPECT_FALSE(d["EnvironmentRules"].contains("required"));
  EXPECT_EQ(d["PublishMetadata"]["required"], Json::array({"name", "version"}));
  EXPECT_EQ(d["PublishMetadata"]["properties"]["name"]["pattern"], "^[a-z0-9-]+(/[a-z0-9-]+)?$");
  EXPECT_EQ(d["FilesystemRule"]["properties"]["operations"]["allOf"],
            Json::parse(R"([{"$ref":"#/definitions/FileOperations"}])"));
}

TEST(JsonSchema, ValueShapes) {
  const Json d = schema()["definitions"];
  EXPECT_EQ(d["Ports"],
            Json::parse(R"({"anyOf":[{"enum":["all"],"type":"string"},)"
                        R"({"items":{"format":"uint16","minimum":0.0,"type":"integer"},)"
                        R"("type":"array"}]})"));
  EXPECT_EQ(d["EnvironmentAllow"], Json::parse(R"({"anyOf":[{"enum":["all"],"type":"string"},)"
                                               R"({"items":{"type":"string"},"type":"array"}]})"));
  // Enumeration values keep an order of their own and are not sorted, unlike property and
  // definition names.
  EXPECT_EQ(d["Transport"]["enum"], Json::array({"tcp", "udp", "all"}));
  EXPECT_EQ(d["FileOperation"]["enum"],
            Json::array({"read", "write", "create", "delete", "rename"}));

  const Json& selectors = d["ArgSelector"]["oneOf"];
  // The checks below index up to 6, so the size is settled first. The bare words take places 0 to
  // 3, the option record place 5 and the record with `index` place 6.
  ASSERT_EQ(selectors.size(), 7u);
  const char* words[] = {"any", "any_flag", "any_option", "any_positional"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(selectors[i]["enum"], Json::array({words[i]}));
  EXPECT_EQ(selectors[6]["properties"]["index"],
            Json::parse(R"({"format":"uint","minimum":0.0,"type":"integer"})"));
  EXPECT_EQ(selectors[5]["required"], Json::array({"option"}));

  const Json& forms = d["Dependency"]["anyOf"];
  // Position matters here as well: the string form comes first, then the registry record, then the
  // local one.
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0]["type"], "string");
  EXPECT_EQ(forms[0]["description"], "Short form: just a version string (e.g., `\"1.0\"`)");
  EXPECT_EQ(forms[1]["allOf"][0]["$ref"], "#/definitions/RegistryDep");
  EXPECT_EQ(forms[2]["allOf"][0]["$ref"], "#/definitions/LocalDep");
}

}  // namespace
}  // namespace tarn::policy
