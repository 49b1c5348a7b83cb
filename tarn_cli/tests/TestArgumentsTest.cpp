/*
 * Tables of input and expected result for the helpers that prepare test command arguments:
 * splitting a host from its port, splitting a command into words, and moving options ahead of the
 * literal command.
 */
#include "TestArguments.h"

#include <gtest/gtest.h>

namespace tarn::cli {
namespace {

// The text splits at the last colon, and only when a number from 0 to 65535 follows; otherwise all
// of it is the host and the port is 443. So "fe80::1" gives "fe80:" and port 1, while "fe80::abcd"
// stays whole. After a closing bracket an unusable rest is dropped instead, as "[::1]:99999"
// shows.
TEST(ParseHostArgumentTest, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example-host:80", "example-host", 80},
      {"example-host", "example-host", 443},
      {"[::1]:8080", "::1", 8080},
      {"[::1]", "::1", 443},
      {"[::1]x", "::1", 443},
      {"[::1]:", "::1", 443},
      {"[::1]:99999", "::1", 443},
      {"fe80::1", "fe80:", 1},
      {"fe80::abcd", "fe80::abcd", 443},
      {"host:", "host:", 443},
      {"host:99999", "host:99999", 443},
      {"host:65535", "host", 65535},
      {"host:+22", "host", 22},
      {"host:-0", "host", 0},
      {"host:-1", "host:-1", 443},
      {"host:1a", "host:1a", 443},
      {"[no-close:5", "[no-close", 5},
      {"", "", 443},
  };
  for (const auto& c : cases) {
    const auto [host, port] = parseHostArgument(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// Runs of spaces yield no empty words, so a blank first word vanishes and {"   ", "ls"} becomes
// {"ls"}. Later words keep their spaces, as "my script.py" does.
TEST(ExecWordsTest, SplitsOnlyTheFirstWordAtSpaces) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"git status"}, {"git", "status"}},
      {{"  git   status "}, {"git", "status"}},
      {{"/usr/bin/rm", "-rf", "/"}, {"/usr/bin/rm", "-rf", "/"}},
      {{"python3", "my script.py"}, {"python3", "my script.py"}},
      {{"   "}, {}},
      {{"   ", "ls"}, {"ls"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(execWords(c.command), c.words);
}

// In "ls --ui -l" the known option --ui moves before the separator, while -l stays with ls. Once
// the input has its own separator, the words after it are left as they are, even another --ui. The
// separate form of --policy takes the following word along as its value.
TEST(LiteralTestExecWordsTest, OwnOptionsFirstThenEveryWordInOrder) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    Args out;
  };
  const Case cases[] = {
      {{"test", "exec", "rm", "-rf", "/"}, {"test", "exec", "--", "rm", "-rf", "/"}},
      {{"test", "exec", "--", "/usr/bin/rm", "-rf", "/"},
       {"test", "exec", "--", "/usr/bin/rm", "-rf", "/"}},
      {{"test", "exec", "--policy", "p.yml", "python3", "script.py"},
       {"test", "exec", "--policy", "p.yml", "--", "python3", "script.py"}},
      {{"test", "exec", "ls", "--ui", "-l"}, {"test", "exec", "--ui", "--", "ls", "-l"}},
      {{"test", "exec", "--ui", "--", "ls", "--ui", "--"},
       {"test", "exec", "--ui", "--", "ls", "--ui", "--"}},
      {{"test", "exec", "ls", "--policy=x.yml"}, {"test", "exec", "--policy=x.yml", "--", "ls"}},
      // A --policy with no value stays last, for the parser to refuse.
      {{"test", "exec", "ls", "--policy"}, {"test", "exec", "--policy"}},
      {{"test", "exec", "--help"}, {"test", "exec", "--help", "--"}},
      {{"test", "exec"}, {"test", "exec", "--"}},
      // Other command lines are left alone.
      {{"test", "file", "read", "-x"}, {"test", "file", "read", "-x"}},
      {{"run", "--", "test", "exec", "-rf"}, {"run", "--", "test", "exec", "-rf"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(literalTestExecWords(c.in), c.out);
}

}  // namespace
}  // namespace tarn::cli
