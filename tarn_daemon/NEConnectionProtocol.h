#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::daemon {

// What the tracker needs of the link to the network filter. Both calls are fire-and-forget.
class NEConnectionProtocol {
 public:
  virtual ~NEConnectionProtocol() = default;
  virtual void updateSessionPIDs(const std::string& sessionId,
                                 const std::vector<std::int32_t>& pids) = 0;
  virtual void deregisterSession(const std::string& sessionId) = 0;
};

}  // namespace tarn::daemon
