#pragma once

// The filter's service for the daemon: the session table's registrations, process ids, override
// rules and deregistrations, the build number, a ping and the shutdown. The filter exports it and
// the daemon calls it through this one declaration; its selectors and their argument types are
// the wire contract.

#include <cstdint>
#include <string>
#include <vector>

#include "TarnShared/XPCProtocols.h"

namespace tarn::netext {

class NetworkExtensionProtocol {
 public:
  virtual ~NetworkExtensionProtocol() = default;
  virtual void pingWithReply(ReplyBlock<bool> reply) = 0;
  virtual void registerSession(std::string sessionId, Bytes networkPolicyJSON,
                               std::int64_t sandboxMode, ReplyBlock<bool> reply) = 0;
  virtual void updateSessionPIDs(std::string sessionId, std::vector<std::int32_t> pids,
                                 ReplyBlock<bool> reply) = 0;
  // The change since the last list or change on the connection: pids that joined and left.
  virtual void changeSessionPIDs(std::string sessionId, std::vector<std::int32_t> added,
                                 std::vector<std::int32_t> removed, ReplyBlock<bool> reply) = 0;
  virtual void updateNetworkPolicy(std::string sessionId, Bytes overrideJSON,
                                   ReplyBlock<bool> reply) = 0;
  virtual void deregisterSession(std::string sessionId, ReplyBlock<bool> reply) = 0;
  virtual void getBuildNumberWithReply(ReplyBlock<std::string> reply) = 0;
  virtual void shutdownWithReply(ReplyBlock<bool> reply) = 0;
};

const platform::XPCProtocol<NetworkExtensionProtocol>& networkExtensionProtocol();

}  // namespace tarn::netext
