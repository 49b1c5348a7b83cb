#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "schema/reader_error.h"
#include "types/policy.h"

namespace tarn::policy {

// The network section as the network filter receives it: compact JSON on one line, {"rules":[...]}
// with each rule's keys as in the policy file. Callers without a network section pass an empty
// one. Fails only on a host text that is not valid UTF-8, which the host parser never produces.
tl::expected<std::string, std::string> network_policy_to_json(const NetworkPolicy& section);

// Reads that document with the policy reader's rules and messages, and refuses repeated keys.
// Also takes null for the optional values, an enumeration as {"deny":null}, and a record as an
// array of its values in field order. The error carries the line and column of the failing value.
tl::expected<NetworkPolicy, ReaderError> network_policy_from_json(std::string_view text);

}  // namespace tarn::policy
