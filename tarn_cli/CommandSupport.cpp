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
  if (value) requireUTF8(optionName, std::string_view(*value));
}

CLI::Validator countValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::string range = "a whole number from 0 to 18446744073709551615";
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "Value " + value + " is not " + range;
        }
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
  // Levenshtein distance with an early bound: names are short.
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const auto& name : names) {
    const std::size_t d = distance(word, name);
    if (d < bestDistance && d < word.size()) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace tarn::cli
