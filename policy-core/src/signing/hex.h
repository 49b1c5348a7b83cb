#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy::hex {

// Two hexadecimal digits per byte, either case. Errors: "odd number of hex characters",
// "invalid hex at position {i}: invalid digit found in string".
tl::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace tarn::policy::hex
