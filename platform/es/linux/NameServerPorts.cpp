/*
 * Decides whether a bind would let a socket pass for a configured name server. The address is
 * reduced to text and port, and anything but port 53 ends the check before the server list is
 * fetched. A listed address is then reported for any socket type, and a datagram socket also when
 * some listed server is on loopback. An empty string means no objection.
 */
#include "es/linux/NameServerPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

namespace tarn::platform {
namespace {

constexpr std::uint16_t kDnsPort = 53;

struct Endpoint {
  std::string address;  // standard text; an IPv4 address reached through IPv6 as IPv4
  std::uint16_t port = 0;
};

// Where a bind on a socket of `family` puts it, the address read as the kernel reads it: an
// IPv4 socket takes AF_UNSPEC as AF_INET.
std::optional<Endpoint> endpointOf(const sockaddr_storage& storage, socklen_t length, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  // The length check comes before the cast, so a short address is never read as a full one. It
  // yields nullopt, as a family mismatch does, and the caller then raises no objection.
  if (family == AF_INET && (storage.ss_family == AF_INET || storage.ss_family == AF_UNSPEC) &&
      length >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(in.sin_port)};
  }
  if (family == AF_INET6 && storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return Endpoint{text, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

bool isLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1";
}

}  // namespace

std::string NameServerPorts::answersAsNameServer(const sockaddr_storage& address, socklen_t length,
                                                 int family, int socketType) {
  const auto endpoint = endpointOf(address, length, family);
  if (!endpoint || endpoint->port != kDnsPort) return {};
  const auto servers = servers_.current();
  if (std::find(servers.begin(), servers.end(), endpoint->address) != servers.end()) {
    return endpoint->address + " port 53 is a name server's";
  }
  // The type may carry SOCK_CLOEXEC or SOCK_NONBLOCK in higher bits; SOCK_DGRAM | SOCK_CLOEXEC
  // masks to SOCK_DGRAM.
  if ((socketType & 0xf) == SOCK_DGRAM) {
    const auto local = std::find_if(servers.begin(), servers.end(), isLoopback);
    if (local != servers.end()) {
      return "port 53 would answer as the name server at " + *local;
    }
  }
  return {};
}

}  // namespace tarn::platform
