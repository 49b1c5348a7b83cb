/*
 * Decides a connection from its host, port and direction. The constructor files each rule by the
 * kind of its host: names and single addresses in a trie of labels, address blocks in an index of
 * their own, and a bare "*" in a list. Evaluation brings the host to the form the stores expect,
 * gathers candidates from them and lets one Best keep the strongest. Port and direction go along
 * with each lookup as a filter.
 */
#include "engine/network.h"

#include <algorithm>

#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy {
namespace {

// The best candidate of one evaluation, compared as the trie compares.
class Best {
 public:
  // Until something has been offered, the stored priority 0 means nothing, so even a negative
  // priority wins the first time.
  bool could_win(std::int32_t priority, Action action) const noexcept {
    return !found_ || outranks(priority, action, priority_, action_);
  }
  void offer(std::int32_t priority, Action action) noexcept {
    if (could_win(priority, action)) {
      found_ = true;
      priority_ = priority;
      action_ = action;
    }
  }
  Decision decision() const noexcept { return found_ ? decision_of(action_) : Decision::Unknown; }

 private:
  bool found_ = false;
  std::int32_t priority_ = 0;
  Action action_ = Action::Allow;
};

}  // namespace

// A zone belongs to an IPv6 address only, so it is dropped only when the host has ":".
std::string_view host_without_zone(std::string_view host) noexcept {
  if (host.find(':') == std::string_view::npos) return host;
  // The result is a view into the caller's text, cut at the last "%": "a:b%c" becomes "a:b", while
  // "ab%c" was returned whole above.
  const std::size_t percent = host.rfind('%');
  return percent == std::string_view::npos ? host : host.substr(0, percent);
}

NetworkRuleData NetworkRuleData::of(const NetworkRule& rule) {
  NetworkRuleData data;
  // Unset ports accept every port; a list that is set but empty would accept none.
  if (!rule.ports.is_all()) {
    std::vector<std::uint16_t> ports = rule.ports.list();
    // The binary search in accepts() needs this order, and unique drops only neighbouring repeats,
    // so sorting comes first: 443, 80, 443 becomes 80, 443.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    data.ports = std::move(ports);
  }
  data.direction = rule.direction;
  return data;
}

bool NetworkRuleData::accepts(std::uint16_t port, Direction d) const noexcept {
  // An unset direction accepts any direction.
  if (direction && *direction != d) return false;
  return !ports || std::binary_search(ports->begin(), ports->end(), port);
}

NetworkTrie::NetworkTrie(std::span<const NetworkRule> rules) {
  for (const auto& rule : rules) {
    NetworkRuleData data = NetworkRuleData::of(rule);
    const std::int32_t priority = network_rule_precedence(rule, RuleSource::root());
    switch (rule.host.kind()) {
      case HostPattern::Kind::Hostname: {
        const std::string& text = rule.host.as_hostname()->text;
        // A bare "*" stays out of the trie because evaluate tests it for names and addresses
        // alike.
        if (text == "*") {
          catch_all_rules_.push_back({priority, rule.action, true, std::move(data)});
        } else {
          trie_.insert(parse_host_pattern(text), {priority, rule.action, true, std::move(data)});
        }
        break;
      }
      case HostPattern::Kind::Ip: {
        // A single address is stored under its printed text. Evaluate prints the parsed host again
        // before looking it up, so another spelling of the same address meets this entry.
        std::string text = rule.host.as_ip()->to_string();
        std::vector<Segment> labels = parse_host_pattern(text);
        trie_.insert(std::move(labels), {priority, rule.action, true, std::move(data)});
        break;
      }
      case HostPattern::Kind::Cidr: {
        const auto& block = *rule.host.as_cidr();
        cidr_rules_.insert(block.address, block.prefix,
                           CidrRule{std::move(data), priority, rule.action});
        break;
      }
    }
  }
}

Decision NetworkTrie::evaluate(std::string_view host, std::uint16_t port,
                               Direction direction) const {
  const auto accepts = [&](const NetworkRuleData& data) { return data.accepts(port, direction); };
  Best best;
  // Each call offers at most one winner and keeps only its priority and action, so the address
  // branch can reuse one text buffer for two lookups.
  auto look_up = [&](std::string_view lower_host) {
    SegmentViews labels;
    parse_host_for_matching(lower_host, labels);
    if (const auto* winner = trie_.find_best_match(labels, accepts)) {
      best.offer(winner->priority, winner->action);
    }
  };

  // The zone is cut first so that the parser and the lookups below see the same bare host.
  host = host_without_zone(host);
  if (const auto ip = IpAddress::parse(host)) {
    // An IPv4-mapped address meets the IPv6 blocks as itself and the IPv4 blocks as its IPv4
    // address; a rule has one family, so it is never offered twice.
    const auto mapped = ip->to_ipv4_mapped();
    // `best` is captured by reference, so the second block search is judged against what the first
    // has already offered.
    const auto could_win = [&](std::int32_t priority, Action action) {
      return best.could_win(priority, action);
    };
    const auto accepts_rule = [&](const CidrRule& rule) { return accepts(rule.data); };
    const auto offer = [&](const CidrRule& rule) { best.offer(rule.priority, rule.action); };
    cidr_rules_.find(*ip, could_win, accepts_rule, offer);
    if (mapped) cidr_rules_.find(*mapped, could_win, accepts_rule, offer);
    // The canonical text is already lower-case.
    std::array<char, IpAddress::kMaxTextLength> text;
    look_up(std::string_view(text.data(), ip->to_chars(text)));
    if (mapped) look_up(std::string_view(text.data(), mapped->to_chars(text)));
  } else {
    // A host that does not parse as an address is looked up by name only and never meets the
    // address blocks.
    const unicode::LowerCased lower(host);
    look_up(lower.view());
  }

  // These rules are no mere fallback: they compete by rank even when a narrower rule has matched.
  for (const auto& rule : catch_all_rules_) {
    if (accepts(rule.data)) best.offer(rule.priority, rule.action);
  }
  return best.decision();
}

}  // namespace tarn::policy
