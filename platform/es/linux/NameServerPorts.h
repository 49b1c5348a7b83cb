#pragma once

#include <sys/socket.h>

#include <string>

#include "ne/NameServers.h"

namespace tarn::platform {

// Port 53 of the machine's configured name servers. The network filter learns names from their
// answers, and those names decide every session's flows: a session must never answer as one of
// them. A session socket may not take port 53 on a name server's address; and while a name
// server lies on the loopback interface, a datagram socket may not take port 53 on any address,
// since the kernel lets it send from any address of this host (IP_PKTINFO, IPV6_PKTINFO).
class NameServerPorts {
 public:
  explicit NameServerPorts(ne::NameServers::Sources sources) : servers_(std::move(sources)) {}

  // Why binding `address` (of `length` bytes) on a socket of `family` and `socketType` would
  // let the socket answer as a name server; empty when it would not.
  std::string answersAsNameServer(const sockaddr_storage& address, socklen_t length, int family,
                                  int socketType);

 private:
  ne::NameServers servers_;
};

}  // namespace tarn::platform
