#pragma once

// Every message of the command-line program goes through these two functions: one line, one
// unbuffered write to standard error, so lines from different threads never interleave.

#include <string_view>

namespace tarn::cli {

// Always shown.
void printError(std::string_view message) noexcept;
// Shown only while the verbose setting is on.
void printVerbose(std::string_view message) noexcept;

// The program-wide verbose setting: off at start, written once by the commands that own it
// (run, observe, ping, status) before any other thread starts.
void setVerbose(bool on) noexcept;
bool isVerbose() noexcept;

// Text that can be written to a terminal: every control character (below U+0020, U+007F and the
// C1 controls U+0080 to U+009F),
// and every byte that is not part of valid UTF-8, becomes U+FFFD; a CR LF pair stays as it is.
std::string sanitizeForTerminal(std::string_view text);

}  // namespace tarn::cli
