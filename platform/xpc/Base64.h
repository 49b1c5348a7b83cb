#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

// Standard alphabet with padding: how byte arguments travel inside a JSON frame.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
bool isBase64(std::string_view text) noexcept;

}  // namespace tarn::platform
