#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tarn::policy {

// Hash of maps keyed by std::string that are looked up with std::string_view (with
// std::equal_to<>), so that a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace tarn::policy
