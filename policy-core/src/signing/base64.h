#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy::base64 {

// Standard alphabet with the "=" padding that RFC 4648 requires.
std::string encode(std::span<const std::uint8_t> bytes);

// Strict standard-alphabet decoding: padding must be present and right, trailing bits zero.
// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding", "Invalid input length".
tl::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace tarn::policy::base64
