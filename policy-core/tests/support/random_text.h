#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace tarn::testing {

// A text of 0 to `max_length` bytes drawn from `alphabet`; repeat a byte there to draw it more
// often.
inline std::string random_text(std::mt19937& random, std::string_view alphabet,
                               std::size_t max_length) {
  std::string out(random() % (max_length + 1), ' ');
  for (char& c : out) c = alphabet[random() % alphabet.size()];
  return out;
}

}  // namespace tarn::testing
