/*
 * Pins the JSON form of a network policy from both sides: the exact text that
 * network_policy_to_json writes, and the values or error text that network_policy_from_json gives
 * back. Both return a result that tests true on success and is dereferenced for its value. Two
 * parameterized suites do most of the work, each fed by a table: accepted text is read and written
 * again, so that one string comparison covers both directions, and refused text is judged by its
 * whole error message. The remaining tests build their values in code.
 */
#include <gtest/gtest.h>

#include <string>

#include "network_policy/network_policy_json.h"
#include "serialization/serialize.h"

namespace tarn::policy {
namespace {

// Sets only the host, so the other fields keep the defaults of NetworkRule. The parse result is
// dereferenced unchecked, so host must be a pattern that HostPattern::from_str accepts.
NetworkRule rule_for(const char* host) {
  NetworkRule rule;
  rule.host = *HostPattern::from_str(host);
  return rule;
}

TEST(NetworkPolicyJson, WritesCompactRulesWithDefaultsLeftOut) {
  // The rules key is written even for an empty list; the reader insists on it, as the
  // rules_missing case shows.
  EXPECT_EQ(*network_policy_to_json(NetworkPolicy{}), R"({"rules":[]})");

  NetworkRule plain = rule_for("api.shop.test");
  NetworkRule full = rule_for("shop.test");
  // The order of these assignments has no bearing on the text: the writer puts the keys as host,
  // transports, ports, direction, action, precedence.
  full.action = Action::Deny;
  // 443 stands before 80 here and in the output, so a port list keeps its order and is not sorted.
  full.ports = Ports::from_vec({443, 80});
  full.direction = Direction::Outbound;
  full.transports = Transport::Tcp;
  full.precedence = -2;
  EXPECT_EQ(*network_policy_to_json(NetworkPolicy{{plain, full}}),
            R"({"rules":[{"host":"api.shop.test"},{"host":"shop.test","transports":"tcp",)"
            R"("ports":[443,80],"direction":"outbound","action":"deny","precedence":-2}]})");
}

TEST(NetworkPolicyJson, PortsAloneAreAllOrAList) {
  // Inside a rule, ports that match all are a default and left out, so the word is checked by
  // serializing the Ports value by itself.
  EXPECT_EQ(*serialization::to_compact_json(Ports::all()), R"("all")");
  EXPECT_EQ(*serialization::to_compact_json(Ports::from_vec({443, 80})), "[443,80]");
}

TEST(NetworkPolicyJson, HostsSurviveWritingAndReading) {
  NetworkPolicy section{{rule_for("10.0.0.0/8"), rule_for("10.1.2.3/8"), rule_for("2001:DB8::1"),
                         rule_for("fe80::/10"), rule_for("*.shop.test"), rule_for("Shop.Test")}};
  auto json = network_policy_to_json(section);
  ASSERT_TRUE(json);
  auto back = network_policy_from_json(*json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, section);
  // The comparison above would also hold if the address kept its capitals; this pins the
  // lower-case spelling in the text.
  EXPECT_NE(json->find(R"("2001:db8::1")"), std::string::npos);
}

// One accepted document. The name only labels failures; json and written differ wherever the
// writer brings the input to its standard form.
struct AcceptCase {
  const char* name;
  const char* json;
  const char* written;  // what the accepted section writes back as
};

class NetworkPolicyJsonAccepts : public ::testing::TestWithParam<AcceptCase> {};

// A field that the reader loses shows up as a key absent from the output, so the values need no
// comparison of their own.
TEST_P(NetworkPolicyJsonAccepts, ReadsTheSection) {
  const AcceptCase& c = GetParam();
  auto section = network_policy_from_json(c.json);
  ASSERT_TRUE(section) << c.name << ": " << section.error().to_string();
  EXPECT_EQ(*network_policy_to_json(*section), c.written) << c.name;
}

// The written text shows which inputs mean the same. A null transports is dropped but an explicit
// "all" is kept, while ports "all" is dropped as the default. Repeated ports such as [80,80] stay.
// A record may also be an array with its fields in writing order: in [[[...]]] the outer array is
// the document, the next its rules and the inner one a rule. Trailing fields with defaults may be
// left off, as in the three-element rule. An enumeration may be an object whose one key has the
// value null.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkPolicyJsonAccepts,
    ::testing::Values(
        AcceptCase{"empty", R"({"rules":[]})", R"({"rules":[]})"},
        AcceptCase{"white_space_around", " \n\t{ \"rules\" : [ ] }\r\n ", R"({"rules":[]})"},
        AcceptCase{"defaults", R"({"rules":[{"host":"a.test"}]})",
                   R"({"rules":[{"host":"a.test"}]})"},
        AcceptCase{"ports_all", R"({"rules":[{"ports":"all","host":"a.test"}]})",
                   R"({"rules":[{"host":"a.test"}]})"},
        AcceptCase{
            "keys_in_any_order",
            R"({"rules":[{"action":"deny","ports":[80,80],"host":"a.test","direction":"inbound"}]})",
            R"({"rules":[{"host":"a.test","ports":[80,80],"direction":"inbound","action":"deny"}]})"},
        AcceptCase{
            "nulls_for_optional_values",
            R"({"rules":[{"host":"a.test","transports":null,"direction":null,"precedence":null}]})",
            R"({"rules":[{"host":"a.test"}]})"},
        AcceptCase{
            "enumerations_as_objects",
            R"({"rules":[{"host":"a.test","action":{"deny":null},"transports":{"udp":null}}]})",
            R"({"rules":[{"host":"a.test","transports":"udp","action":"deny"}]})"},
        AcceptCase{"records_as_arrays",
                   R"([[["a.test","all",[0,65535],"outbound","deny",-2147483648]]])",
                   R"({"rules":[{"host":"a.test","transports":"all","ports":[0,65535],)"
                   R"("direction":"outbound","action":"deny","precedence":-2147483648}]})"},
        AcceptCase{"rule_array_with_defaults_at_the_end", R"({"rules":[["a.test",null,"all"]]})",
                   R"({"rules":[{"host":"a.test"}]})"},
        AcceptCase{"escaped_host", R"({"rules":[{"host":"\u0061.test"}]})",
                   R"({"rules":[{"host":"a.test"}]})"}));

struct RefuseCase {
  const char* name;
  // A std::string, unlike in AcceptCase, because the nesting case joins its text at run time.
  std::string json;
  const char* message;  // the whole text, position included
};

class NetworkPolicyJsonRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(NetworkPolicyJsonRefuses, GivesTheMessage) {
  const RefuseCase& c = GetParam();
  auto section = network_policy_from_json(c.json);
  // Has to end the test on success, since the next check reads the error, which exists only after
  // a failure.
  ASSERT_FALSE(section) << c.name;
  // Path, wording and position are compared together, so a change to any of them in the reader
  // needs the table changed too.
  EXPECT_EQ(section.error().to_string(), c.message) << c.name;
}

// For a refused value or key the column, counted from 1, is that of its last character: in
// port_too_large, 70000 fills columns 40 to 44. The path names the element for a bad value, as in
// rules[0].ports[1], but stops at the record for an unknown, repeated or absent key. Syntax errors
// carry no path. The nesting case opens 200 arrays; 128 are allowed, so the bracket at column 129
// is refused. The precedence 2147483648 is one above the largest 32-bit signed value.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkPolicyJsonRefuses,
    ::testing::Values(
        // The policy reader's own rules.
        RefuseCase{"ports_empty", R"({"rules":[{"host":"a.test","ports":[]}]})",
                   "rules[0].ports: port list cannot be empty; use 'ports: all' to match all ports "
                   "at line 1 column 37"},
        RefuseCase{"ports_other_word", R"({"rules":[{"host":"a.test","ports":"any"}]})",
                   "rules[0].ports: expected \"all\" or a list, got \"any\" at line 1 column 40"},
        RefuseCase{"ports_null", R"({"rules":[{"host":"a.test","ports":null}]})",
                   "rules[0].ports: invalid type: null, expected \"all\" or a list of port numbers "
                   "at line 1 column 39"},
        RefuseCase{"ports_single_number", R"({"rules":[{"host":"a.test","ports":443}]})",
                   "rules[0].ports: invalid type: integer `443`, expected \"all\" or a list of "
                   "port numbers at line 1 column 38"},
        RefuseCase{
            "port_too_large", R"({"rules":[{"host":"a.test","ports":[80,70000]}]})",
            "rules[0].ports[1]: invalid value: integer `70000`, expected u16 at line 1 column 44"},
        RefuseCase{
            "port_negative", R"({"rules":[{"host":"a.test","ports":[-1]}]})",
            "rules[0].ports[0]: invalid value: integer `-1`, expected u16 at line 1 column 38"},
        RefuseCase{"port_float", R"({"rules":[{"host":"a.test","ports":[443.0]}]})",
                   "rules[0].ports[0]: invalid type: floating point `443.0`, expected u16 at line "
                   "1 column 41"},
        RefuseCase{
            "port_string", R"({"rules":[{"host":"a.test","ports":["443"]}]})",
            "rules[0].ports[0]: invalid type: string \"443\", expected u16 at line 1 column 41"},
        RefuseCase{"host_null", R"({"rules":[{"host":null}]})",
                   "rules[0].host: invalid type: null, expected a hostname, IP address, or CIDR "
                   "pattern at line 1 column 22"},
        RefuseCase{"host_url", R"({"rules":[{"host":"https://a.test"}]})",
                   "rules[0].host: expected hostname, not URL at line 1 column 34"},
        RefuseCase{"host_missing", R"({"rules":[{"action":"deny"}]})",
                   "rules[0]: missing field `host` at line 1 column 27"},
        RefuseCase{"rules_missing", R"({})", "missing field `rules` at line 1 column 2"},
        RefuseCase{"rules_not_a_list", R"({"rules":{}})",
                   "rules: invalid type: map, expected a sequence at line 1 column 11"},
        RefuseCase{"rule_extra_key", R"({"rules":[{"host":"a.test","comment":"x"}]})",
                   "rules[0]: unknown field `comment`, expected one of `host`, `transports`, "
                   "`ports`, `direction`, `action`, `precedence` at line 1 column 36"},
        RefuseCase{"document_extra_key", R"({"rules":[],"version":1})",
                   "unknown field `version`, expected `rules` at line 1 column 21"},
        RefuseCase{"repeated_rule_key", R"({"rules":[{"host":"a.test","host":"b.test"}]})",
                   "rules[0]: duplicate field `host` at line 1 column 33"},
        RefuseCase{"repeated_document_key", R"({"rules":[],"rules":[]})",
                   "duplicate field `rules` at line 1 column 19"},
        RefuseCase{"action_null", R"({"rules":[{"host":"a.test","action":null}]})",
                   "rules[0].action: invalid type: null, expected enum Action at line 1 column 40"},
        RefuseCase{"action_unknown", R"({"rules":[{"host":"a.test","action":"maybe"}]})",
                   "rules[0].action: unknown variant `maybe`, expected `allow` or `deny` at line 1 "
                   "column 43"},
        RefuseCase{"transport_upper_case", R"({"rules":[{"host":"a.test","transports":"TCP"}]})",
                   "rules[0].transports: unknown variant `TCP`, expected one of `tcp`, `udp`, "
                   "`all` at line 1 column 45"},
        RefuseCase{"transport_list", R"({"rules":[{"host":"a.test","transports":["tcp"]}]})",
                   "rules[0].transports: invalid type: sequence, expected enum Transport at line 1 "
                   "column 47"},
        RefuseCase{"enum_object_with_payload",
                   R"({"rules":[{"host":"a.test","action":{"deny":1}}]})",
                   "rules[0].action: invalid type: integer `1`, expected unit at line 1 column 45"},
        RefuseCase{"enum_object_empty", R"({"rules":[{"host":"a.test","action":{}}]})",
                   "rules[0].action: invalid length 0, expected map containing 1 entry at line 1 "
                   "column 38"},
        RefuseCase{"enum_object_unknown", R"({"rules":[{"host":"a.test","action":{"no":null}}]})",
                   "rules[0].action: unknown variant `no`, expected `allow` or `deny` at line 1 "
                   "column 41"},
        RefuseCase{"precedence_too_large",
                   R"({"rules":[{"host":"a.test","precedence":2147483648}]})",
                   "rules[0].precedence: invalid value: integer `2147483648`, expected i32 at line "
                   "1 column 50"},
        RefuseCase{
            "precedence_string", R"({"rules":[{"host":"a.test","precedence":"1"}]})",
            "rules[0].precedence: invalid type: string \"1\", expected i32 at line 1 column 43"},
        RefuseCase{"rule_array_empty", R"({"rules":[[]]})",
                   "rules[0]: invalid length 0, expected struct NetworkRule with 6 elements at "
                   "line 1 column 12"},
        RefuseCase{"rule_array_too_long", R"({"rules":[["a.test",null,"all",null,"allow",1,2]]})",
                   "rules[0]: invalid length 7, expected struct NetworkRule with 6 elements at "
                   "line 1 column 48"},
        RefuseCase{
            "document_array_empty", R"([])",
            "invalid length 0, expected struct NetworkPolicy with 1 element at line 1 column 2"},
        RefuseCase{"document_not_a_record", R"(5)",
                   "invalid type: integer `5`, expected struct NetworkPolicy at line 1 column 1"},
        RefuseCase{"position_on_later_line", "{\n  \"rules\": [\n    {\"host\": \"\"}\n  ]\n}",
                   "rules[0].host: host pattern cannot be empty at line 3 column 15"},
        // The JSON syntax.
        RefuseCase{"empty_text", "",
                   "syntax error while parsing value - unexpected end of input; expected '[', '{', "
                   "or a literal at line 1 column 1"},
        RefuseCase{"two_values", R"({"rules":[]} {})",
                   "syntax error while parsing value - unexpected '{'; expected end of input at "
                   "line 1 column 14"},
        RefuseCase{"comment", "{\"rules\":[]} // x",
                   "syntax error while parsing value - invalid literal; expected end of input at "
                   "line 1 column 14"},
        RefuseCase{"invalid_utf8", "{\"rules\":[{\"host\":\"a\xFF\"}]}",
                   "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
                   "line 1 column 21"},
        RefuseCase{"number_overflow", R"({"rules":[{"host":"a.test","precedence":1e400}]})",
                   "number overflow parsing '1e400' at line 1 column 45"},
        RefuseCase{"nesting_too_deep", std::string(200, '[') + std::string(200, ']'),
                   "recursion limit exceeded at line 1 column 129"}));

}  // namespace
}  // namespace tarn::policy
