/*
 * Sends messages to standard error through one helper, with verbose ones gated by a single
 * process-wide flag, and separately turns text into a form fit for a terminal. The flag is a plain
 * bool without a lock, so it must be set before other threads read it. Printing does not sanitize:
 * callers do that themselves where it is needed.
 */
#include "Output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Utf8.h"

namespace tarn::cli {
namespace {

bool verboseSetting = false;

void writeLine(std::string_view message) noexcept {
  std::string line;
  try {
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
  } catch (...) {
    // Out of memory: the message is dropped, since an exception leaving this noexcept function
    // would end the program.
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void printError(std::string_view message) noexcept { writeLine(message); }

void printVerbose(std::string_view message) noexcept {
  if (verboseSetting) writeLine(message);
}

void setVerbose(bool on) noexcept { verboseSetting = on; }
bool isVerbose() noexcept { return verboseSetting; }

std::string sanitizeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.append("\r\n");
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    // C1 controls (U+0080 to U+009F) drive terminals as well.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // An invalid byte advances by one, so the byte after it is examined afresh; C2 9B (U+009B)
    // advances by two and leaves a single U+FFFD.
    if (length == 0 || c1) {
      out.append(kReplacement);
      i += c1 ? 2 : 1;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace tarn::cli
