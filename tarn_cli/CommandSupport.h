#pragma once

// What every sub-command shares: ending the command with an exit status through the parser's
// exit mechanism, and the checks of text that must cross to another process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarn::cli {

// Ends the running command with `status`: the parser's exit-status value, caught by the program
// entry, which then exits with exactly that status and prints nothing more.
[[noreturn]] void exitWithStatus(int status);

// Status of every usage error (unknown option, missing or invalid value), EX_USAGE.
inline constexpr int kUsageErrorStatus = 64;

// The base URL of the policy registry that every --registry option defaults to.
std::string defaultRegistryURL();

// Refuses (as a usage error naming the option) a value that is not UTF-8: texts that go to the
// daemon or the agent travel as JSON strings and would otherwise be altered on the way.
void requireUTF8(std::string_view optionName, std::string_view value);
void requireUTF8(std::string_view optionName, const std::string& value);
void requireUTF8(std::string_view optionName, const std::optional<std::string>& value);

// Accepts a whole number from 0 to the largest unsigned 64-bit value; the refusal names that
// range in plain digits.
CLI::Validator countValidator();

// The sub-command name nearest to a mistyped `word` (at most two edits away, and closer than
// the word is long), or none.
std::optional<std::string> nearestName(std::string_view word,
                                       const std::vector<std::string>& names);

}  // namespace tarn::cli
