#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::daemon {

inline constexpr std::size_t kMaxSessionIdBytes = 128;

// A session id reaches file names, log lines and the audit log: refuse anything that could
// name another path or forge a line. Fails with "Invalid session id".
tl::expected<void, std::string> validateSessionId(std::string_view id);

}  // namespace tarn::daemon
