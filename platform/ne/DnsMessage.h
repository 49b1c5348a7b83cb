#pragma once

// Reading the DNS responses that reach the machine: which addresses a response gives for the
// name that was asked.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarn::platform::ne {

struct DnsAddressAnswer {
  std::string address;  // IPv4 or IPv6 address in its standard textual form
  std::string name;     // the name asked, lower case, without the final dot
  std::uint32_t ttl = 0;
  bool operator==(const DnsAddressAnswer&) const = default;
};

// The A and AAAA records of a successful standard response to one question that answer that
// question, directly or through a chain of CNAME records (the lifetime is the shortest along the
// chain). Records about other names are ignored, so a response cannot name an address it was not
// asked about. Anything malformed gives nothing.
std::vector<DnsAddressAnswer> addressAnswers(std::span<const std::uint8_t> message);

}  // namespace tarn::platform::ne
