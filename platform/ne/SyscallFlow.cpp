/*
 * Translates a reported system call into the socket flow a filter judges, leaving the remote host
 * name and the name server mark unset for the receiving side to fill in.
 */
#include "ne/SyscallFlow.h"

#include <sys/socket.h>

#include <cstring>

namespace tarn::platform::ne {

NEFilterSocketFlow socketFlowOf(const SyscallEvent& event) {
  NEFilterSocketFlow flow;
  std::vector<std::uint8_t> token(kAuditTokenBytes);
  // Stops the build if the event's token ever changes size, as the copy below would then read past
  // it or cut it short.
  static_assert(sizeof(event.process.token) == kAuditTokenBytes);
  std::memcpy(token.data(), event.process.token.data(), kAuditTokenBytes);
  flow.sourceAppAuditToken = std::move(token);
  // connect, sendto, sendmsg: the process reaches out; accept: the peer reached in.
  flow.direction = event.flow.inbound ? NETrafficDirectionInbound : NETrafficDirectionOutbound;
  flow.socketFamily = event.flow.family;
  flow.socketType = event.flow.socketType;
  flow.socketProtocol = event.flow.protocol;
  // A family other than AF_INET and AF_INET6 becomes `other`, for which no host name is looked up.
  const auto kind = event.flow.family == AF_INET6  ? NWHostEndpoint::HostKind::ipv6
                    : event.flow.family == AF_INET ? NWHostEndpoint::HostKind::ipv4
                                                   : NWHostEndpoint::HostKind::other;
  flow.remoteFlowEndpoint = NWHostEndpoint{kind, event.flow.address, event.flow.port};
  return flow;
}

}  // namespace tarn::platform::ne
