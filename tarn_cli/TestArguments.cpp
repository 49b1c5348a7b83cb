/*
 * Turns the operands of the `test` commands into hosts, ports and command words by plain text
 * scanning. literalTestExecWords reorders the raw command line ahead of option parsing, while the
 * other functions work on the operands that the parser delivers.
 */
#include "TestArguments.h"

namespace tarn::cli {

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  // "-0" is accepted as port 0, "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::pair<std::string, std::uint16_t> parseHostArgument(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string host(text.substr(1, close - 1));
      const std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') {
        if (const auto port = parsePortNumber(rest.substr(1))) return {host, *port};
      }
      return {host, kDefaultTestPort};
    }
  }
  // "db.example:8080" gives port 8080; "db.example:http" has no valid port and stays whole, with
  // port 443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), kDefaultTestPort};
  if (const auto port = parsePortNumber(text.substr(colon + 1))) {
    return {std::string(text.substr(0, colon)), *port};
  }
  return {std::string(text), kDefaultTestPort};
}

std::vector<std::string> execWords(const std::vector<std::string>& command) {
  std::vector<std::string> words;
  if (command.empty()) return words;
  std::string_view first = command.front();
  // "git  log" yields "git" and "log": the second space is found at position 0, so no empty word
  // is added.
  while (!first.empty()) {
    const auto space = first.find(' ');
    if (space != 0) words.emplace_back(first.substr(0, space));
    if (space == std::string_view::npos) break;
    first.remove_prefix(space + 1);
  }
  words.insert(words.end(), command.begin() + 1, command.end());
  return words;
}

// For example, `test exec rm --policy p.yml -rf` becomes `test exec --policy p.yml -- rm -rf`.
std::vector<std::string> literalTestExecWords(std::vector<std::string> args) {
  if (args.size() < 2 || args[0] != "test" || args[1] != "exec") return args;
  std::vector<std::string> result{args[0], args[1]};
  std::vector<std::string> words;
  bool literal = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (literal) {
      words.push_back(word);
    } else if (word == "--") {
      literal = true;
    } else if (word == "--ui" || word == "-h" || word == "--help" ||
               word.rfind("--policy=", 0) == 0) {
      result.push_back(word);
    } else if (word == "--policy") {
      result.push_back(word);
      // Without a value it is left last, so the parser reports the missing value.
      if (i + 1 == args.size()) return result;
      // The value is consumed here as it stands, so even a "--" in this place does not start the
      // literal part.
      result.push_back(args[++i]);
    } else {
      words.push_back(word);
    }
  }
  result.emplace_back("--");
  result.insert(result.end(), words.begin(), words.end());
  return result;
}

}  // namespace tarn::cli
