#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "es/EndpointSecurity.h"

namespace tarn::daemon {

// The daemon's key for one process instance. A reused pid has another start time and so another
// token.
struct AuditToken {
  platform::es::audit_token_t token;

  bool operator==(const AuditToken&) const = default;
  pid_t pid() const noexcept { return platform::es::audit_token_to_pid(token); }
};

struct AuditTokenHash {
  std::size_t operator()(const AuditToken& key) const noexcept {
    std::size_t seed = 0;
    for (std::uint32_t word : key.token.val) {
      seed ^= std::hash<std::uint32_t>{}(word) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

}  // namespace tarn::daemon
