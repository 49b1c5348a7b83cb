/*
 * Tests how one string is rendered as a YAML scalar: plain, single-quoted, double-quoted or as a
 * literal block. The first part fixes the chosen form for selected strings by calling the renderer
 * directly. The second part puts strings into whole policies, writes them, reads them back and
 * compares, so that whatever form is chosen must keep the value. It uses a hand-picked list and
 * then random strings, since a choice of style usually goes wrong at odd combinations of
 * characters.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "schema/policy_reader.h"
#include "serialization/serialize.h"
#include "serialization/yaml_scalar.h"

namespace tarn::policy::serialization {
namespace {

struct ScalarCase {
  std::string text;
  std::string written;  // as a mapping value whose block content is indented by two spaces
};

class YamlScalarRendering : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalarRendering, WritesTheExpectedForm) {
  const ScalarCase& c = GetParam();
  // The 2 is the indentation of block content, which shows up in the expected text of the
  // multi-line cases. Single-line forms are the same for any indentation.
  auto written = render_yaml_scalar(c.text, YamlScalarPlace::Value, 2);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, c.written);
}

// A quote inside single quotes is doubled, so 'q' becomes '''q'''. For blocks, the sign after the
// bar tells how many final breaks the text has: `|-` for none, `|` for one, `|+` for more. The
// rendered text leaves off its own last line break: "one\n\ntwo\n\n" ends in two, and the result
// shows one after `two`. Empty lines get no indentation. Text with a leading space, as in " a\nb",
// goes to double quotes, because a block would take that space for part of its indentation. A
// carriage return does too, since YAML normalizes raw ones to line feeds.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlScalarRendering,
    ::testing::Values(
        // Plain wherever it reads back as the same string.
        ScalarCase{"/usr/bin/git", "/usr/bin/git"}, ScalarCase{"yes", "yes"},
        ScalarCase{"-v", "-v"}, ScalarCase{"a:b", "a:b"}, ScalarCase{"a#b", "a#b"},
        ScalarCase{"it's", "it's"}, ScalarCase{"1.0.0", "1.0.0"}, ScalarCase{"^1.0", "^1.0"},
        ScalarCase{"~/x", "~/x"}, ScalarCase{"./x", "./x"}, ScalarCase{"日本語 ü", "日本語 ü"},
        ScalarCase{"\xF0\x9F\x94\x92 lock", "\xF0\x9F\x94\x92 lock"},
        // Plain would read as another type: single quotes.
        ScalarCase{"true", "'true'"}, ScalarCase{"False", "'False'"}, ScalarCase{"null", "'null'"},
        ScalarCase{"~", "'~'"}, ScalarCase{"", "''"}, ScalarCase{"123", "'123'"},
        ScalarCase{"-1", "'-1'"}, ScalarCase{"1.5", "'1.5'"}, ScalarCase{"1e5", "'1e5'"},
        ScalarCase{"0x1F", "'0x1F'"}, ScalarCase{".inf", "'.inf'"},
        // Not allowed plain: quoted.
        ScalarCase{"*.shop.test", "'*.shop.test'"}, ScalarCase{"**/python3", "'**/python3'"},
        ScalarCase{"&x", "'&x'"}, ScalarCase{"!x", "'!x'"}, ScalarCase{"- x", "'- x'"},
        ScalarCase{"-", "'-'"}, ScalarCase{"a: b", "'a: b'"}, ScalarCase{"a #b", "'a #b'"},
        ScalarCase{"a:", "'a:'"}, ScalarCase{" a", "' a'"}, ScalarCase{"a ", "'a '"},
        ScalarCase{"'q'", "'''q'''"}, ScalarCase{"---", "'---'"}, ScalarCase{"%x", "'%x'"},
        // Characters that need escapes: double quotes.
        ScalarCase{"a\tb", "\"a\\tb\""}, ScalarCase{std::string("a\0b", 3), "\"a\\0b\""},
        ScalarCase{"a\rb", "\"a\\rb\""}, ScalarCase{"\x7f", "\"\\x7F\""},
        ScalarCase{"a\xE2\x80\xA8"
                   "b",
                   "\"a\\Lb\""},
        ScalarCase{"\xC2\x85", "\"\\N\""}, ScalarCase{"\xEF\xBB\xBFx", "\"\\uFEFFx\""},
        ScalarCase{"\"\t\\", "\"\\\"\\t\\\\\""},
        // Line breaks: a literal block, chomped to the number of final breaks.
        ScalarCase{"one\ntwo", "|-\n  one\n  two"}, ScalarCase{"one\ntwo\n", "|\n  one\n  two"},
        ScalarCase{"one\n\ntwo\n\n", "|+\n  one\n\n  two\n"}, ScalarCase{"\nlead", "|-\n\n  lead"},
        ScalarCase{"a\n  b", "|-\n  a\n    b"},
        // ... unless a literal block cannot hold it as it is.
        ScalarCase{" a\nb", "\" a\\nb\""}, ScalarCase{"a \nb", "\"a \\nb\""},
        ScalarCase{"\n", "\"\\n\""}, ScalarCase{"a\r\nb", "\"a\\r\\nb\""}));

TEST(YamlScalar, KeysStayOnOneLine) {
  // As a value, this text would become a literal block. A simple key has to end on the line where
  // it starts, so the break is escaped inside double quotes.
  auto key = render_yaml_scalar("A\nB", YamlScalarPlace::Key, 2);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "\"A\\nB\"");
}

TEST(YamlScalar, InvalidUtf8IsAnError) {
  // FF can begin or continue no UTF-8 sequence, and no quoting style of YAML can express a lone
  // byte, so the renderer gives an error.
  auto written = render_yaml_scalar("a\xFF", YamlScalarPlace::Value, 2);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "string is not valid UTF-8");
  FilesystemRule rule;
  // UTF-8 allows just the shortest encoding of a character, and `/` fits in one byte, so a check
  // of lead and continuation bytes alone would not be enough. The failure must also come out of
  // to_yaml for the whole rule.
  rule.path = "\xC0\xAF";  // an overlong "/"
  EXPECT_FALSE(to_yaml(rule));
}

// Every string, wherever a policy holds one, comes back from the reader unchanged.
TEST(YamlScalar, EveryStringReadsBackUnchanged) {
  // The list covers indicators alone, before and after text; words and numbers that another type
  // could claim; control and special Unicode characters; and line breaks next to spaces, comments
  // and document markers. U+FFFE is outside the characters YAML allows unescaped, while its
  // neighbour U+FFFD is inside. The last entry has 3000 characters, more than the 1024 that YAML
  // allows for a simple key, and it serves as a key below. The NUL entry needs its explicit
  // length, or it would be empty.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "  ",
                                    "a",
                                    " a",
                                    "a ",
                                    "a b",
                                    "~",
                                    "~a",
                                    "-",
                                    "--",
                                    "---",
                                    "--- a",
                                    "...",
                                    "-a",
                                    "- a",
                                    "?",
                                    "?a",
                                    "? a",
                                    ":",
                                    ":a",
                                    ": a",
                                    "a:",
                                    "a:b",
                                    "a: b",
                                    "a :b",
                                    "#",
                                    "#a",
                                    "a#",
                                    "a #",
                                    "a#b",
                                    "[a]",
                                    "]",
                                    "{a}",
                                    "}",
                                    "a,b",
                                    ",",
                                    "&a",
                                    "*a",
                                    "!a",
                                    "!!str",
                                    "|",
                                    "|a",
                                    ">",
                                    ">a",
                                    "%a",
                                    "@a",
                                    "`a",
                                    "\"a",
                                    "'a",
                                    "a'",
                                    "a\"",
                                    "\\",
                                    "\\n",
                                    "0",
                                    "-0",
                                    "+1",
                                    "0x1F",
                                    "0o17",
                                    "0b1",
                                    "1_000",
                                    "1e5",
                                    "1E5",
                                    "1.",
                                    ".5",
                                    ".inf",
                                    "-.Inf",
                                    ".NaN",
                                    "true",
                                    "True",
                                    "TRUE",
                                    "false",
                                    "null",
                                    "Null",
                                    "NULL",
                                    "yes",
                                    "no",
                                    "on",
                                    "off",
                                    "y",
                                    "n",
                                    "<<",
                                    "=",
                                    "\t",
                                    "a\tb",
                                    "\x01",
                                    "\x1b",
                                    "\x7f",
                                    "\xC2\x80",
                                    "\xC2\x85",
                                    "\xC2\xA0",
                                    "\xE2\x80\xA8",
                                    "\xE2\x80\xA9",
                                    "\xEF\xBB\xBF",
                                    "\xEF\xBF\xBE",
                                    "\xEF\xBF\xBD",
                                    "\xF0\x9F\x98\x80",
                                    "é",
                                    "日本",
                                    "a\n",
                                    "a\n\n",
                                    "a\n\n\n",
                                    "\na",
                                    "\n\na",
                                    "\n",
                                    "\n\n",
                                    "a\nb",
                                    "a\n b",
                                    " a\nb",
                                    "a \nb",
                                    "a\n \nb",
                                    "a\n#b",
                                    "a\n---\nb",
                                    "a\n- b",
                                    "a\r\nb",
                                    "\r",
                                    "a\tb\nc",
                                    "x\n\xE2\x80\xA8y",
                                    std::string("\0", 1),
                                    std::string(3000, 'k')};
  // Each ASCII character is tried first in a string and then, by the next loop, last, as its
  // meaning depends on the place: `#x` is a comment where `x#` is plain text. The loops stop at
  // 127 because a single byte above that is not valid UTF-8.
  for (int c = 0; c < 128; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  for (int c = 0; c < 128; ++c) texts.push_back("x" + std::string(1, static_cast<char>(c)));

  for (const std::string& text : texts) {
    // The same text goes into seven places: a file path, a denied name, a key and a value of
    // `set`, a dependency name, the publish description and a positional argument. These differ in
    // indentation and in being key, value or list item, each of which can change the form that is
    // needed.
    Policy policy;
    FilesystemRule file;
    file.path = text;
    policy.files = FilesystemPolicy{{file}};
    EnvironmentRules environment;
    environment.deny = std::vector<std::string>{text};
    environment.set = std::unordered_map<std::string, std::string>{{text, text}};
    policy.environment = EnvironmentPolicy{environment};
    // A path dependency is used because the reader takes its name as it stands, so any text can
    // serve as the key.
    policy.dependencies = Dependencies(Dependencies::Map{{text, LocalDep{"base.yml"}}});
    PublishMetadata publish;
    // The publish name must pass the reader's name rule, so it is fixed, and the free-text
    // description carries the string.
    publish.name = "p";
    publish.version = "1.0.0";
    publish.description = text;
    policy.publish = publish;
    ExecRule exec;
    exec.path = "/bin/x";
    exec.args = std::vector<ArgSelector>{ArgPositional{text, std::nullopt}};
    policy.exec = ExecPolicy{{exec}};

    auto yaml = to_yaml(policy);
    ASSERT_TRUE(yaml) << yaml.error();
    auto back = read_policy_yaml(*yaml);
    // PrintToString shows control characters as escapes, so the string can be recognised in the
    // output, and the YAML follows as it was written.
    ASSERT_TRUE(back) << ::testing::PrintToString(text) << "\n"
                      << *yaml << "\n"
                      << back.error().to_string();
    // EXPECT lets the loop go on to the other strings after a mismatch, whereas a failed write or
    // read above ends the test.
    EXPECT_EQ(*back, policy) << ::testing::PrintToString(text) << "\n" << *yaml;
  }
}

// Short strings drawn from the characters that decide the style, as values and as keys.
TEST(YamlScalar, RandomStringsReadBackUnchanged) {
  // Characters beyond ASCII are whole fragments, so that any sequence of fragments is valid UTF-8.
  // Drawing single bytes would mostly test the error path instead.
  const std::vector<std::string> fragments = {"a",
                                              "1",
                                              ".",
                                              " ",
                                              "  ",
                                              "\n",
                                              "\t",
                                              "\r",
                                              ":",
                                              "#",
                                              "-",
                                              "?",
                                              "'",
                                              "\"",
                                              "*",
                                              "~",
                                              "|",
                                              "{",
                                              ",",
                                              "\xC3\xA9",
                                              "\xE2\x80\xA8",
                                              "\xF0\x9F\x94\x92"};
  // The fixed seed makes a failure repeatable. The engine's sequence is set by the standard but
  // that of the distributions is not, so another standard library may produce other strings.
  std::mt19937 random(20240601);
  // Both bounds of the distribution are included: a string has zero to eight fragments, and the
  // largest index below is size() - 1.
  std::uniform_int_distribution<std::size_t> length(0, 8);
  std::uniform_int_distribution<std::size_t> fragment(0, fragments.size() - 1);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += fragments[fragment(random)];
    EnvironmentRules rules;
    rules.set = std::unordered_map<std::string, std::string>{{text, text}};
    // The "x" after the text shows whether a scalar ends where it should: a block or quote that
    // ran on would swallow or alter the next item.
    rules.deny = std::vector<std::string>{text, "x"};
    Policy policy;
    policy.environment = EnvironmentPolicy{rules};
    auto yaml = to_yaml(policy);
    ASSERT_TRUE(yaml);
    auto back = read_policy_yaml(*yaml);
    ASSERT_TRUE(back) << ::testing::PrintToString(text) << "\n"
                      << *yaml << back.error().to_string();
    // ASSERT stops at the first bad string, so one fault does not print up to 5000 similar
    // failures.
    ASSERT_EQ(*back, policy) << ::testing::PrintToString(text) << "\n" << *yaml;
  }
}

}  // namespace
}  // namespace tarn::policy::serialization
