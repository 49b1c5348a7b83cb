/*
 * Drives the allow-or-deny prompt through a pseudo terminal and checks both the decision and the
 * bytes drawn. Keys are typed before the prompt starts, so they wait in the terminal's input queue
 * and no second thread is needed.
 */
#include "TerminalPrompt.h"

#include <gtest/gtest.h>

#include <future>

#include "PseudoTerminal.h"

namespace tarn::cli {
namespace {

using testing::PseudoTerminal;

TEST(TerminalPromptIntegrationTest, OnlyAAllows) {
  struct Case {
    std::string key;
    TestPromptResponse expected;
  };
  const Case cases[] = {
      {"a", TestPromptResponse::allow}, {"A", TestPromptResponse::allow},
      {"d", TestPromptResponse::deny},  {"y", TestPromptResponse::deny},
      {"\r", TestPromptResponse::deny}, {"\x1b", TestPromptResponse::deny},
  };
  for (const auto& c : cases) {
    PseudoTerminal terminal;
    // Raw mode hands over single keys without waiting for a line end, and keeps a typed carriage
    // return from becoming a newline.
    termios raw{};
    ::tcgetattr(terminal.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal.slave, TCSANOW, &raw);
    terminal.type(c.key);
    EXPECT_EQ(promptTerminalDecision("read /tmp/x", "agent", terminal.slave, terminal.slave),
              c.expected)
        << int(c.key[0]);
    // With one-line texts the block has eight line ends, counting the one after the echoed key, so
    // moving up eight rows and clearing downwards erases it.
    const std::string shown = terminal.readUntil("\x1b[8A\x1b[J");
    EXPECT_NE(shown.find("\x1b[?25l\x1b[8A\x1b[J"), std::string::npos);
  }
}

TEST(TerminalPromptIntegrationTest, DrawsTheBlockWithCleanedTexts) {
  PseudoTerminal terminal;
  termios raw{};
  ::tcgetattr(terminal.slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal.slave, TCSANOW, &raw);
  terminal.type("a");
  promptTerminalDecision("write /tmp/\x1b]0;owned\x07x\r\nnext", "ev\x1bil", terminal.slave,
                         terminal.slave);
  const std::string shown = terminal.readUntil("\x1b[J");
  // The escape and bell characters each become U+FFFD, bytes EF BF BD, so the texts cannot send
  // terminal sequences of their own. The carriage return and newline pass through.
  const std::string expected =
      "\r\nev\xEF\xBF\xBDil wants to perform the following:\r\n"
      "Action: write /tmp/\xEF\xBF\xBD]0;owned\xEF\xBF\xBDx\r\nnext\r\n"
      "\r\n[A] Allow\r\n[D] Deny (default)\r\n\r\nChoice [A/D]: \x1b[?25h\x1b[1 q"
      "a\r\n\x1b[?25l\x1b[8A\x1b[J";
  EXPECT_EQ(shown, expected);
}

TEST(TerminalPromptIntegrationTest, EndOfInputDeniesAndLeavesTheBlock) {
  PseudoTerminal terminal;
  int input[2];
  // With the write end closed, the first read reports end of input at once.
  ASSERT_EQ(::pipe(input), 0);
  ::close(input[1]);
  EXPECT_EQ(promptTerminalDecision("read /x", std::nullopt, input[0], terminal.slave),
            TestPromptResponse::deny);
  ::close(input[0]);
  const std::string shown = terminal.readUntil("\x1b[?25l");
  EXPECT_NE(shown.find("unknown wants to perform the following:"), std::string::npos);
  // Without a key the cursor is not moved back up, so the block stays on screen.
  EXPECT_EQ(shown.find("\x1b[8A"), std::string::npos);
}

}  // namespace
}  // namespace tarn::cli
