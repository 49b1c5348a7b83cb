/*
 * Scores policy rules so that a more precise rule tends to get a higher number. Each rule function
 * turns its rule's path, host or class pattern into a specificity, adds what else narrows the rule
 * where that applies, and hands the result to rule_priority, which applies the base, the bonuses
 * and an explicit precedence. Nothing here keeps state. The weights only have meaning relative to
 * one another, so changing one shifts how rules rank.
 */
#include "precedence/precedence.h"

#include <algorithm>
#include <limits>

#include "text/unicode.h"
#include "text/words.h"

namespace tarn::policy {
namespace {

constexpr std::int32_t kBase = 50;
constexpr std::int32_t kPerQualifier = 3;
constexpr std::int32_t kDenyBonus = 3;
constexpr std::int32_t kRootBonus = 10;

std::int32_t saturate(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t path_piece_score(std::string_view piece) noexcept {
  if (piece == "**") return 1;
  if (piece == "*") return 2;
  if (piece.find_first_of("*?[") != std::string_view::npos) {
    // Only text after the last star counts as an extension: "*.ts" leaves ".ts" and scores 8,
    // while "*.env*" leaves nothing and "file?.txt" has no star, so both score 5.
    const std::size_t star = piece.rfind('*');
    const std::string_view after =
        star == std::string_view::npos ? std::string_view{} : piece.substr(star + 1);
    return !after.empty() && after.find('.') != std::string_view::npos ? 8 : 5;
  }
  if (piece.starts_with('.')) return 12;
  if (piece.find('.') != std::string_view::npos) return 13;
  return 10;
}

std::int64_t count_labels(std::string_view text) noexcept {
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

}  // namespace

std::string RuleSource::to_string() const {
  if (const auto* labeled = std::get_if<Labeled>(&value_)) return labeled->label;
  return "local";
}

std::int32_t rule_priority(std::optional<std::int32_t> precedence, std::int64_t kind_score,
                           int qualifiers, Action action, const RuleSource& source) noexcept {
  // An explicit precedence is returned as it stands, without the deny or root bonus.
  if (precedence) return *precedence;
  std::int64_t score = kBase + kind_score + std::int64_t{kPerQualifier} * qualifiers;
  if (action == Action::Deny) score += kDenyBonus;
  if (source.is_root()) score += kRootBonus;
  return saturate(score);
}

std::int32_t path_specificity(std::string_view pattern) noexcept {
  pattern = unicode::trim_white_space(pattern);
  // Without this case "/" would score 0, because splitting it yields only empty pieces.
  if (pattern == "/") return 15;
  std::int64_t score = 0;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view piece = pattern.substr(start, end - start);
    if (!piece.empty()) score += path_piece_score(piece);
    start = end + 1;
  }
  return saturate(score);
}

std::int32_t env_pattern_specificity(std::string_view pattern) noexcept {
  const auto length = static_cast<std::int64_t>(pattern.size());
  if (pattern.empty()) return 10;
  if (pattern == "*" || pattern == "**" || pattern == "all") return 0;
  const bool starts = pattern.front() == '*';
  const bool ends = pattern.back() == '*';
  // Longer literal text scores higher and stars lower the score: "PATH" gives 4 + 10 = 14, "AWS_*"
  // gives 4 + 5 = 9 and "*KEY*" gives 3 + 3 = 6.
  if (length >= 3 && starts && ends) return saturate(length - 2 + 3);
  if (length >= 2 && (starts || ends)) return saturate(length - 1 + 5);
  return saturate(length + 10);
}

std::int32_t host_specificity(const HostPattern& host) noexcept {
  switch (host.kind()) {
    case HostPattern::Kind::Hostname: {
      const std::string_view text = host.as_hostname()->text;
      if (text == "*") return 0;
      // Labels count once after "**.", twice after "*." and three times plus 10 in a full name:
      // with example.com that makes 2, 4 and 16.
      if (text.starts_with("**.")) return saturate(count_labels(text.substr(3)));
      if (text.starts_with("*.")) return saturate(2 * count_labels(text.substr(2)));
      return saturate(3 * count_labels(text) + 10);
    }
    case HostPattern::Kind::Ip:
      return 16;
    case HostPattern::Kind::Cidr: {
      const auto* cidr = host.as_cidr();
      // The divisors put both address families on one scale: a full-length prefix, /32 or /128,
      // gives 16 like a single address, and an IPv4 /24 gives 12.
      return cidr->address.is_v4() ? cidr->prefix / 2 : cidr->prefix / 8;
    }
  }
  return 0;
}

std::int32_t arg_selector_weight(const ArgSelector& selector) noexcept {
  struct Visitor {
    std::int32_t operator()(const ArgAny&) const noexcept { return 1; }
    std::int32_t operator()(const ArgAnyFlag&) const noexcept { return 2; }
    std::int32_t operator()(const ArgAnyOption&) const noexcept { return 2; }
    std::int32_t operator()(const ArgAnyPositional&) const noexcept { return 2; }
    std::int32_t operator()(const ArgFlag&) const noexcept { return 4; }
    std::int32_t operator()(const ArgOption& o) const noexcept { return o.value ? 8 : 4; }
    std::int32_t operator()(const ArgPositional& p) const noexcept { return p.index ? 8 : 4; }
  };
  return std::visit(Visitor{}, selector);
}

std::int32_t filesystem_rule_precedence(const FilesystemRule& rule,
                                        const RuleSource& source) noexcept {
  return rule_priority(rule.precedence, path_specificity(rule.path),
                       rule.operations.is_all() ? 0 : 1, rule.action, source);
}

std::int32_t io_device_rule_precedence(const IoDeviceRule& rule,
                                       const RuleSource& source) noexcept {
  return rule_priority(rule.precedence, env_pattern_specificity(rule.class_name), 0, rule.action,
                       source);
}

std::int32_t network_rule_precedence(const NetworkRule& rule, const RuleSource& source) noexcept {
  int qualifiers = 0;
  // Ports count as one qualifier however many are listed. A root rule denying example.com with
  // ports and a direction gets 50 + 16 + 6 + 3 + 10 = 85.
  if (!rule.ports.list().empty()) ++qualifiers;
  if (rule.direction) ++qualifiers;
  return rule_priority(rule.precedence, host_specificity(rule.host), qualifiers, rule.action,
                       source);
}

std::int32_t exec_rule_precedence(const ExecRule& rule, const RuleSource& source) noexcept {
  std::int64_t score = path_specificity(rule.path);
  if (rule.subcommand)
    score += 8 * static_cast<std::int64_t>(unicode::count_words(*rule.subcommand));
  std::int32_t weight = 0;
  if (rule.args) {
    // Only the heaviest selector counts, so a longer list does not score higher by its length.
    // "/usr/bin/git" (30) with subcommand "remote add" (16) and an option with a value (8) has a
    // kind score of 54.
    for (const auto& selector : *rule.args)
      weight = std::max(weight, arg_selector_weight(selector));
  }
  score += weight;
  return rule_priority(rule.precedence, score, 0, rule.action, source);
}

}  // namespace tarn::policy
