#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/cidr_index.h"
#include "engine/decision.h"
#include "engine/trie.h"
#include "types/enums.h"
#include "types/ip_address.h"
#include "types/policy.h"

namespace tarn::policy {

// An IPv6 address's zone ("%en0") is no part of the host a rule names: the host without it. A
// host without ':' is returned as it is.
std::string_view host_without_zone(std::string_view host) noexcept;

// The port and direction conditions of a network rule; absent means any.
struct NetworkRuleData {
  std::optional<std::vector<std::uint16_t>> ports;  // sorted, distinct
  std::optional<Direction> direction;

  static NetworkRuleData of(const NetworkRule& rule);
  bool accepts(std::uint16_t port, Direction d) const noexcept;
};

// A rule on an address block; the block itself is the key it is filed under.
struct CidrRule {
  NetworkRuleData data;
  std::int32_t priority = 0;
  Action action = Action::Allow;
};

// The compiled `network` rules: host names and single addresses in a trie of reversed labels,
// address blocks in a binary trie per family, the catch-all "*" in a short list.
class NetworkTrie {
 public:
  explicit NetworkTrie(std::span<const NetworkRule> rules);

  // Host names are compared after full Unicode lower-casing. A host that is an IP address
  // (an IPv6 zone dropped) is compared by value: blocks test its address, and the trie sees
  // its canonical text, so every spelling of one address meets the same rules. An IPv4-mapped
  // IPv6 address meets the IPv4 rules as well as the IPv6 ones.
  Decision evaluate(std::string_view host, std::uint16_t port, Direction direction) const;

 private:
  SegmentTrie<NetworkRuleData> trie_;
  CidrIndex<CidrRule> cidr_rules_;
  std::vector<TrieRule<NetworkRuleData>> catch_all_rules_;
};

}  // namespace tarn::policy
