#include "engine/network.h"

#include <algorithm>

#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy {
namespace {

CidrRule make_cidr_rule(const HostPattern::Cidr& cidr, NetworkRuleData data, std::int32_t priority,
                        Action action) {
  CidrRule rule;
  rule.family = cidr.address.family();
  rule.address = cidr.address.bytes();
  unsigned bits = cidr.prefix;
  for (std::size_t i = 0; i < cidr.address.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    rule.mask[i] = static_cast<std::uint8_t>(0xFFu << (8 - take));
    bits -= take;
  }
  rule.data = std::move(data);
  rule.priority = priority;
  rule.action = action;
  return rule;
}

// The best candidate of one evaluation, compared as the trie compares.
class Best {
 public:
  void offer(std::int32_t priority, Action action) noexcept {
    if (!found_ || outranks(priority, action, priority_, action_)) {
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

// A zone ("%en0") belongs to an IPv6 address only, so it is dropped only when the host has ":".
std::string_view strip_zone(std::string_view host) noexcept {
  if (host.find(':') == std::string_view::npos) return host;
  const std::size_t percent = host.rfind('%');
  return percent == std::string_view::npos ? host : host.substr(0, percent);
}

}  // namespace

NetworkRuleData NetworkRuleData::of(const NetworkRule& rule) {
  NetworkRuleData data;
  if (!rule.ports.is_all()) {
    std::vector<std::uint16_t> ports = rule.ports.list();
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    data.ports = std::move(ports);
  }
  data.direction = rule.direction;
  return data;
}

bool NetworkRuleData::accepts(std::uint16_t port, Direction d) const noexcept {
  if (direction && *direction != d) return false;
  return !ports || std::binary_search(ports->begin(), ports->end(), port);
}

bool CidrRule::contains(const IpAddress& ip) const noexcept {
  if (ip.family() != family) return false;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (((ip.bytes()[i] ^ address[i]) & mask[i]) != 0) return false;
  }
  return true;
}

NetworkTrie::NetworkTrie(std::span<const NetworkRule> rules) {
  for (const auto& rule : rules) {
    NetworkRuleData data = NetworkRuleData::of(rule);
    const std::int32_t priority = network_rule_precedence(rule, RuleSource::root());
    switch (rule.host.kind()) {
      case HostPattern::Kind::Hostname: {
        const std::string& text = rule.host.as_hostname()->text;
        if (text == "*") {
          catch_all_rules_.push_back({text, priority, rule.action, true, std::move(data)});
        } else {
          trie_.insert(parse_host_pattern(text),
                       {text, priority, rule.action, true, std::move(data)});
        }
        break;
      }
      case HostPattern::Kind::Ip: {
        std::string text = rule.host.as_ip()->to_string();
        std::vector<Segment> labels = parse_host_pattern(text);
        trie_.insert(std::move(labels),
                     {std::move(text), priority, rule.action, true, std::move(data)});
        break;
      }
      case HostPattern::Kind::Cidr:
        cidr_rules_.push_back(
            make_cidr_rule(*rule.host.as_cidr(), std::move(data), priority, rule.action));
        break;
    }
  }
}

Decision NetworkTrie::evaluate(std::string_view host, std::uint16_t port,
                               Direction direction) const {
  const auto accepts = [&](const NetworkRuleData& data) { return data.accepts(port, direction); };
  Best best;
  auto look_up = [&](std::string_view lower_host) {
    SegmentViews labels;
    parse_host_for_matching(lower_host, labels);
    if (const auto* winner = trie_.find_best_match(labels, accepts)) {
      best.offer(winner->priority, winner->action);
    }
  };

  host = strip_zone(host);
  if (const auto ip = IpAddress::parse(host)) {
    const auto mapped = ip->to_ipv4_mapped();
    for (const auto& rule : cidr_rules_) {
      if ((rule.contains(*ip) || (mapped && rule.contains(*mapped))) && accepts(rule.data)) {
        best.offer(rule.priority, rule.action);
      }
    }
    // The canonical text is already lower-case.
    std::array<char, IpAddress::kMaxTextLength> text;
    look_up(std::string_view(text.data(), ip->to_chars(text)));
    if (mapped) look_up(std::string_view(text.data(), mapped->to_chars(text)));
  } else {
    const unicode::LowerCased lower(host);
    look_up(lower.view());
  }

  for (const auto& rule : catch_all_rules_) {
    if (accepts(rule.data)) best.offer(rule.priority, rule.action);
  }
  return best.decision();
}

}  // namespace tarn::policy
