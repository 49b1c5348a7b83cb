/*
 * Holds the helpers that commands share: ending with a status, validating text and counts, and
 * suggesting a name for a mistyped word. Failures travel as CLI11 exceptions or, inside a
 * validator, as a returned message, where an empty string means the value is accepted.
 */
#include "CommandSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Utf8.h"

namespace tarn::cli {

void exitWithStatus(int status) { throw CLI::RuntimeError(status); }

std::string defaultRegistryURL() { return TARN_DEFAULT_REGISTRY_URL; }

void requireUTF8(std::string_view optionName, std::string_view value) {
  if (!isValidUTF8(value)) {
    throw CLI::ValidationError(std::string(optionName), "value is not valid UTF-8");
  }
}

void requireUTF8(std::string_view optionName, const std::string& value) {
  requireUTF8(optionName, std::string_view(value));
}

void requireUTF8(std::string_view optionName, const std::optional<std::string>& value) {
  // An absent option passes; only a given value is checked.
  if (value) requireUTF8(optionName, std::string_view(*value));
}

CLI::Validator countValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::string range = "a whole number from 0 to 18446744073709551615";
        // strtoull alone would accept leading blanks and signs, and would turn "-1" into
        // 18446744073709551615, so only digits get through.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "Value " + value + " is not " + range;
        }
        // strtoull reports overflow through errno and does not clear it on success, so a stale
        // ERANGE would refuse a good value. With it cleared, 18446744073709551616 is refused and
        // the number one below it passes.
        errno = 0;
        char* end = nullptr;
        std::strtoull(value.c_str(), &end, 10);
        if (errno == ERANGE) return "Value " + value + " is not " + range;
        return {};
      },
      "COUNT");
}

std::optional<std::string> nearestName(std::string_view word,
                                       const std::vector<std::string>& names) {
  // Edits between two words, a swap of neighbours counting as one (names are short).
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // Without this case "tset" would be two substitutions away from "test"; as a swap of
        // neighbours it costs one.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  std::optional<std::string> best;
  // Starting at 3 with a strict comparison admits at most two edits, and on a tie the earlier name
  // stays.
  std::size_t bestDistance = 3;
  for (const auto& name : names) {
    const std::size_t d = distance(word, name);
    // A distance as large as the word means that nothing of it need match: "xy" is two edits from
    // any two-letter name, so it gets no suggestion.
    if (d < bestDistance && d < word.size()) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace tarn::cli
