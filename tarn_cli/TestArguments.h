#pragma once

// How the `test` commands read their operands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::cli {

inline constexpr std::uint16_t kDefaultTestPort = 443;

// "<host>[:<port>]" or "[<ipv6>][:<port>]": the host and the port (443 unless a valid one is
// given). Never fails; text that holds no valid port stays part of the host.
std::pair<std::string, std::uint16_t> parseHostArgument(std::string_view text);

// A port number: an optional sign, at least one decimal digit and nothing else, 0 to 65535.
std::optional<std::uint16_t> parsePortNumber(std::string_view text);

// The words of an `exec` test: the first word split at its spaces (empty pieces dropped), then
// the other words unchanged.
std::vector<std::string> execWords(const std::vector<std::string>& command);

// The command line after the program name, with the words of `test exec` made literal: its own
// options (--policy, --ui, --help), wherever they stand before a "--", come first, then "--"
// and every other word in its order, so that words like "-rf" belong to the tested command.
// Any other command line is returned unchanged.
std::vector<std::string> literalTestExecWords(std::vector<std::string> args);

}  // namespace tarn::cli
