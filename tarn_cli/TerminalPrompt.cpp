/*
 * Asks one allow-or-deny question on a terminal through raw file descriptors: the block is
 * written, one byte is read and echoed, and the block is erased. Whatever is not a clear "a" or
 * "A" ends as deny.
 */
#include "TerminalPrompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "Output.h"

namespace tarn::cli {
namespace {

// Continues after a partial write or an interrupting signal; on any other failure the rest of the
// text is dropped.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The key as the character of the same code point (bytes from 0x80 are U+0080 to U+00FF), in
// UTF-8, made safe for the terminal.
std::string echoOf(unsigned char key) {
  // For example, key 0xE9 becomes the bytes 0xC3 0xA9, the UTF-8 form of U+00E9.
  std::string text;
  if (key < 0x80) {
    text.push_back(static_cast<char>(key));
  } else {
    text.push_back(static_cast<char>(0xC0 | (key >> 6)));
    text.push_back(static_cast<char>(0x80 | (key & 0x3F)));
  }
  return sanitizeForTerminal(text);
}

}  // namespace

TestPromptResponse promptTerminalDecision(const std::string& summary,
                                          const std::optional<std::string>& processName,
                                          int inputFd, int outputFd) {
  const std::string name = processName ? sanitizeForTerminal(*processName) : "unknown";
  put(outputFd, "\r\n");
  put(outputFd, name + " wants to perform the following:\r\n");
  put(outputFd, "Action: " + sanitizeForTerminal(summary) + "\r\n");
  put(outputFd, "\r\n");
  put(outputFd, "[A] Allow\r\n");
  put(outputFd, "[D] Deny (default)\r\n");
  put(outputFd, "\r\n");
  put(outputFd, "Choice [A/D]: ");
  put(outputFd, "\x1b[?25h");
  put(outputFd, "\x1b[1 q");

  unsigned char key = 0;
  ssize_t n;
  do {
    n = ::read(inputFd, &key, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 1) {
    put(outputFd, "\x1b[?25l");
    return TestPromptResponse::deny;
  }
  put(outputFd, echoOf(key) + "\r\n");
  put(outputFd, "\x1b[?25l");
  // The block holds eight line ends, the one after the echo included, so eight lines up is where
  // it began. A line added above must change this number.
  put(outputFd, "\x1b[8A\x1b[J");
  return key == 'a' || key == 'A' ? TestPromptResponse::allow : TestPromptResponse::deny;
}

}  // namespace tarn::cli
