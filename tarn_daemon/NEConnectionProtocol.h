#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TarnShared/OverrideModel.h"

namespace tarn::daemon {

// What the tracker and the override calls need of the link to the network filter. Every call is
// fire-and-forget.
class NEConnectionProtocol {
 public:
  virtual ~NEConnectionProtocol() = default;
  virtual void updateSessionPIDs(const std::string& sessionId,
                                 const std::vector<std::int32_t>& pids) = 0;
  // One override rule for the session's flows; a permanent one is held there for the session.
  virtual void updateNetworkPolicy(const std::string& sessionId,
                                   const PolicyOverride& override_) = 0;
  virtual void deregisterSession(const std::string& sessionId) = 0;
};

}  // namespace tarn::daemon
