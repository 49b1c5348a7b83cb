/*
 * Finds families of similar file, network or exec rules and swaps each accepted family for one
 * wildcard rule. Stage takes the sections in turn through the same cycle: group the rules by a
 * shared base, rank the groups, leave out members the replacement check rejects, ask, replace,
 * save, and start again from the new list. Group keys view the texts of the current rules, so
 * groups, candidates and the check hold for one cycle only. What outlives a cycle is the merged
 * count and the declined keys, which own their text.
 */
#include "commands/merge_wildcard.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/replacement_check.h"

namespace tarn::policy::commands {
namespace {

bool has_star(std::string_view text) { return text.find('*') != std::string_view::npos; }

// members × ln(depth + 1), rounded half up.
unsigned group_score(std::size_t members, unsigned depth) {
  // Five members at depth 3 give 5 × ln 4 = 6.93, so 7; at depth 2 they give 5.49, so 5. Depth 0
  // gives 0 however many members there are.
  const double raw = static_cast<double>(members) * std::log(static_cast<double>(depth) + 1.0);
  return static_cast<unsigned>(std::floor(raw + 0.5));
}

std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_precedence(const std::optional<std::int32_t>& p) {
  // A rule without precedence gets a fixed hash. Should a real precedence hash to the same value,
  // the key's equality still tells the two apart.
  return p ? std::hash<std::int32_t>{}(*p) : 0x51ed27u;
}

// What file rules and exec rules offer to this stage.
template <typename Rule>
struct PathRuleTraits;

template <>
struct PathRuleTraits<FilesystemRule> {
  // Rules that already hold a star never join a family. This also keeps a wildcard written in one
  // cycle from being merged again in the next.
  static bool skip_for_wildcard(const FilesystemRule& r) { return has_star(r.path); }
  static FileOperations operations(const FilesystemRule& r) { return r.operations; }
  static std::string merge_label(FileOperations ops) {
    if (ops.is_all()) return "file rules (all operations)";
    std::string names;
    for (FileOperation op : {FileOperation::Read, FileOperation::Write, FileOperation::Create,
                             FileOperation::Delete, FileOperation::Rename}) {
      if (!ops.contains(op)) continue;
      if (!names.empty()) names += ", ";
      names += to_string(op);
    }
    return fmt::format("file rules ({})", names);
  }
  static FilesystemRule make_wildcard(std::string pattern, Action action,
                                      std::optional<std::int32_t> precedence, FileOperations ops) {
    return FilesystemRule{std::move(pattern), action, ops, precedence};
  }
};

template <>
struct PathRuleTraits<ExecRule> {
  static bool skip_for_wildcard(const ExecRule& r) {
    // The wildcard rule built below carries no subcommand or arguments, so folding in a rule that
    // has them would widen it to every use of the program.
    return has_star(r.path) || r.subcommand || r.args;
  }
  static FileOperations operations(const ExecRule&) { return FileOperations::none(); }
  static std::string merge_label(FileOperations) { return "exec rules"; }
  static ExecRule make_wildcard(std::string pattern, Action action,
                                std::optional<std::int32_t> precedence, FileOperations) {
    ExecRule rule;
    rule.path = std::move(pattern);
    rule.action = action;
    rule.precedence = precedence;
    return rule;
  }
};

enum class WildcardKind : std::uint8_t { DirectoryTree, NamePrefix };

// Keys view the rules' texts; they live for one cycle. Declined keys are kept as owned copies.
struct PathKey {
  std::string_view base;
  Action action = Action::Allow;
  std::optional<std::int32_t> precedence;
  // Part of the key because both kinds can share a base: "/opt/a-/x" gives the directory
  // "/opt/a-", and "/opt/a-b" gives the name prefix "/opt/a-". Their patterns differ.
  WildcardKind kind = WildcardKind::DirectoryTree;

  std::string pattern() const {
    return std::string(base) + (kind == WildcardKind::DirectoryTree ? "/**" : "*");
  }
  bool operator==(const PathKey&) const = default;
  // Compares the fields in the order they are declared, base first. The candidate sort uses this
  // as its last tie-break.
  std::strong_ordering operator<=>(const PathKey&) const = default;
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.base);
    h = hash_mix(h, static_cast<std::size_t>(k.action));
    h = hash_mix(h, hash_precedence(k.precedence));
    return hash_mix(h, static_cast<std::size_t>(k.kind));
  }
};

struct OwnedPathKey {
  std::string base;
  Action action;
  std::optional<std::int32_t> precedence;
  WildcardKind kind;

  explicit OwnedPathKey(const PathKey& k)
      : base(k.base), action(k.action), precedence(k.precedence), kind(k.kind) {}
  std::strong_ordering operator<=>(const OwnedPathKey&) const = default;
  bool operator==(const OwnedPathKey&) const = default;
};

struct PathGroup {
  std::vector<std::size_t> members;
  unsigned depth = 0;
  FileOperations operations;
};

struct NetKey {
  std::string_view suffix;
  Action action = Action::Allow;
  std::optional<Transport> transports;
  std::optional<Direction> direction;
  std::optional<std::int32_t> precedence;

  std::string pattern() const { return "*." + std::string(suffix); }
  bool operator==(const NetKey&) const = default;
  std::strong_ordering operator<=>(const NetKey&) const = default;
};

struct NetKeyHash {
  std::size_t operator()(const NetKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.suffix);
    h = hash_mix(h, static_cast<std::size_t>(k.action));
    // The added 1 keeps a present value of 0 apart from an absent one, which hashes as 0; the
    // direction below does the same.
    h = hash_mix(h, k.transports ? static_cast<std::size_t>(*k.transports) + 1 : 0);
    h = hash_mix(h, k.direction ? static_cast<std::size_t>(*k.direction) + 1 : 0);
    return hash_mix(h, hash_precedence(k.precedence));
  }
};

struct OwnedNetKey {
  std::string suffix;
  Action action;
  std::optional<Transport> transports;
  std::optional<Direction> direction;
  std::optional<std::int32_t> precedence;

  explicit OwnedNetKey(const NetKey& k)
      : suffix(k.suffix),
        action(k.action),
        transports(k.transports),
        direction(k.direction),
        precedence(k.precedence) {}
  std::strong_ordering operator<=>(const OwnedNetKey&) const = default;
  bool operator==(const OwnedNetKey&) const = default;
};

struct NetGroup {
  std::vector<std::size_t> members;
  // Starts as an empty list, not as none, because none already means all ports and would swallow
  // the ports of every later member.
  std::optional<std::vector<std::uint16_t>> ports = std::vector<std::uint16_t>{};  // none: all
  unsigned depth = 0;
};

std::size_t count_of(std::string_view text, std::string_view chars) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [&](char c) { return chars.find(c) != std::string_view::npos; }));
}

template <typename Rule>
using PathGroups = std::unordered_map<PathKey, PathGroup, PathKeyHash>;

template <typename Rule>
PathGroups<Rule> build_path_groups(const std::vector<Rule>& rules) {
  using Traits = PathRuleTraits<Rule>;
  // One rule joins several groups. "/usr/lib/a-b.so" joins the directories "/usr" (depth 1) and
  // "/usr/lib" (depth 2), and the prefixes "/usr/lib/a-" (depth 3) and "/usr/lib/a-b." (depth 4).
  // The ranking later picks among them.
  PathGroups<Rule> groups;
  auto join = [&](const PathKey& key, std::size_t i, unsigned depth) {
    PathGroup& group = groups[key];
    group.members.push_back(i);
    group.operations = group.operations | Traits::operations(rules[i]);
    // Overwriting is harmless: the depth is computed from the base and the kind, both part of the
    // key, so each member brings the same value.
    group.depth = depth;
  };

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (Traits::skip_for_wildcard(rule)) continue;
    const std::string_view path = rule.path;

    for (std::size_t p = path.find('/', 1); p != std::string_view::npos;
         p = path.find('/', p + 1)) {
      const std::string_view base = path.substr(0, p);
      // "~" and "." are no bases; "/usr" and "./src" are.
      if (base.find('/') == std::string_view::npos) continue;
      join({base, rule.action, rule.precedence, WildcardKind::DirectoryTree}, i,
           static_cast<unsigned>(count_of(base, "/")));
    }

    const std::size_t last_slash = path.rfind('/');
    const std::size_t name_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    const std::string_view name = path.substr(name_start);
    // A path ending in a slash has no last name, so it can only belong to directory groups.
    if (name.empty()) continue;
    const std::string_view parent =
        last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash);
    // True only for a path with a slash whose parent is the root or a single component such as
    // "~". There "~/.bashrc" gives no prefix, while "~/.config-a" gives "~/.config-". A bare name
    // such as "git-lfs" is not at the top, so one separator is enough and it gives "git-".
    const bool at_top = last_slash != std::string_view::npos &&
                        (parent.empty() || parent.find('/') == std::string_view::npos);
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (name[k] != '-' && name[k] != '.') continue;
      // At the top ("/x", "~/x", "./x") a single separator is too weak a family bond.
      if (at_top && count_of(name.substr(0, k + 1), "-.") < 2) continue;
      const std::string_view base = path.substr(0, name_start + k + 1);
      join({base, rule.action, rule.precedence, WildcardKind::NamePrefix}, i,
           static_cast<unsigned>(count_of(base, "/.-")));
    }
  }

  // A rule for the directory itself is covered by "{}/**" of that directory.
  for (std::size_t j = 0; j < rules.size(); ++j) {
    const Rule& rule = rules[j];
    if (Traits::skip_for_wildcard(rule)) continue;
    // This needs a second pass because a directory's own rule may stand before the rules below it
    // in the list. The lookup uses find, so it joins a group that exists but never creates one.
    auto found =
        groups.find({rule.path, rule.action, rule.precedence, WildcardKind::DirectoryTree});
    if (found == groups.end()) continue;
    PathGroup& group = found->second;
    if (std::find(group.members.begin(), group.members.end(), j) != group.members.end()) continue;
    group.members.push_back(j);
    group.operations = group.operations | Traits::operations(rule);
  }
  return groups;
}

using NetGroups = std::unordered_map<NetKey, NetGroup, NetKeyHash>;

NetGroups build_net_groups(const std::vector<NetworkRule>& rules) {
  NetGroups groups;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const NetworkRule& rule = rules[i];
    const HostPattern::Hostname* name = rule.host.as_hostname();
    if (!name || has_star(name->text)) continue;
    const std::string_view host = name->text;
    // "api.eu.example.com" joins only the suffix "eu.example.com" at depth 2; its next dot leaves
    // "api.eu" in front, which is two labels. "example.com" joins nothing, as its suffix "com" has
    // no dot and "*.com" would be far too broad.
    for (std::size_t p = host.find('.', 1); p != std::string_view::npos;
         p = host.find('.', p + 1)) {
      const std::string_view suffix = host.substr(p + 1);
      if (suffix.empty() || suffix.find('.') == std::string_view::npos) continue;
      // "*." matches exactly one label, so only hosts one label below the suffix belong.
      if (host.substr(0, p).find('.') != std::string_view::npos) continue;
      NetGroup& group =
          groups[{suffix, rule.action, rule.transports, rule.direction, rule.precedence}];
      group.members.push_back(i);
      // All ports absorb any list: once one member has them, ports stays none and later lists are
      // skipped. Members with 443 and with 80 and 443 give 80 and 443.
      if (group.ports) {
        if (rule.ports.is_all()) {
          group.ports.reset();
        } else {
          const std::size_t held = group.ports->size();
          for (std::uint16_t port : rule.ports.list()) {
            // Computed anew for each port, because the push_back below may reallocate the list and
            // invalidate earlier iterators.
            const auto old_end = group.ports->begin() + static_cast<std::ptrdiff_t>(held);
            if (std::find(group.ports->begin(), old_end, port) == old_end) {
              group.ports->push_back(port);
            }
          }
          std::sort(group.ports->begin(), group.ports->end());
        }
      }
      group.depth = static_cast<unsigned>(count_of(suffix, "."));
    }
  }
  return groups;
}

// Candidates (at least five members, not declined), best first: score, then depth; equal ones
// in key order so that a run is repeatable.
template <typename Key, typename Group, typename Hash, typename Declined>
std::vector<std::pair<const Key*, const Group*>> candidates(
    const std::unordered_map<Key, Group, Hash>& groups, const Declined& declined) {
  // Points into the caller's map instead of copying keys and groups, so the map must stay
  // unchanged while the result is in use.
  std::vector<std::pair<const Key*, const Group*>> out;
  for (const auto& [key, group] : groups) {
    // Only a first filter on the raw size. The callers count again after members that fail the
    // replacement check have dropped out.
    if (group.members.size() < 5) continue;
    if (declined.contains(typename Declined::key_type(key))) continue;
    out.emplace_back(&key, &group);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const unsigned sa = group_score(a.second->members.size(), a.second->depth);
    const unsigned sb = group_score(b.second->members.size(), b.second->depth);
    if (sa != sb) return sa > sb;
    if (a.second->depth != b.second->depth) return a.second->depth > b.second->depth;
    // Without this last step, equal groups would come out in the hash map's iteration order, and
    // the questions could change order between runs.
    return *a.first < *b.first;
  });
  return out;
}

// Removes the members (positions into `rules`) and appends `replacement`.
template <typename Rule>
void replace_members(std::vector<Rule>& rules, std::vector<std::size_t> members, Rule replacement) {
  // The walk below uses one cursor and needs ascending, distinct positions. build_path_groups can
  // append a directory's own rule after later ones, as in 4, 5, 1; unsorted, position 1 would be
  // passed before the cursor reached it.
  std::sort(members.begin(), members.end());
  std::vector<Rule> kept;
  kept.reserve(rules.size() - members.size() + 1);
  std::size_t next = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (next < members.size() && members[next] == i) {
      ++next;
      continue;
    }
    kept.push_back(std::move(rules[i]));
  }
  kept.push_back(std::move(replacement));
  rules = std::move(kept);
}

// The members for which the replacement keeps every decision.
template <typename Rule>
std::vector<std::size_t> safe_members(const std::vector<std::size_t>& members,
                                      const std::vector<Rule>& rules,
                                      const ReplacementCheck<Rule>& check, const Rule& lowest) {
  // A member that fails the check is only left out of the family; its rule stays in the list as it
  // was. The order of the members is kept.
  std::vector<std::size_t> kept;
  for (std::size_t m : members) {
    if (check.keeps_decisions(rules[m], lowest)) kept.push_back(m);
  }
  return kept;
}

// What the user is asked about. The number of items also serves as the family size when the merge
// is counted.
struct Proposal {
  std::vector<std::string> items;
  std::string pattern;
  std::string label;
};

// Holds the state of one run over one policy. It keeps references to the policy, the streams and
// the save callback, so all of them must outlive it.
class Stage {
 public:
  Stage(Policy& policy, bool yes, std::istream& in, std::ostream& out, const SavePolicy& save)
      : policy_(policy),
        yes_(yes),
        in_(in),
        out_(out),
        save_(save),
        has_dependencies_(policy.dependencies && !policy.dependencies->empty()) {}

  // A section that is absent is skipped. The first failed save ends the run and its message
  // replaces the count, but merges saved before it stay in the file.
  tl::expected<std::size_t, std::string> run() {
    if (policy_.files) {
      if (auto r =
              run_paths<FilesystemRule>([this] { return &policy_.files->rules; }, declined_files_);
          !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
    if (policy_.network) {
      if (auto r = run_network(); !r) return tl::unexpected(std::move(r.error()));
    }
    if (policy_.exec) {
      if (auto r = run_paths<ExecRule>([this] { return &policy_.exec->rules; }, declined_exec_);
          !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
    return merged_;
  }

 private:
  bool accepted(const Proposal& proposal) {
    // With yes_ set nothing is printed or read, and so no key is ever declined.
    return yes_ ||
           confirm_wildcard_merge(proposal.items, proposal.pattern, proposal.label, in_, out_);
  }

  tl::expected<void, std::string> commit(std::size_t members) {
    // The wildcard rule takes the place of one member: a family of six becomes one rule and counts
    // as five merged away.
    merged_ += members - 1;
    return save_(policy_);
  }

  // `section` finds the list again after each save, which may rebuild the policy.
  template <typename Rule, typename Section>
  tl::expected<void, std::string> run_paths(Section section, std::set<OwnedPathKey>& declined) {
    using Traits = PathRuleTraits<Rule>;
    // The loop ends because each round that proposes something either removes at least five rules
    // without a star and adds one with a star, or adds a key to the declined set. Both leave less
    // to propose.
    for (;;) {
      std::vector<Rule>& rules = *section();
      const PathGroups<Rule> groups = build_path_groups(rules);
      std::optional<ReplacementCheck<Rule>> check;
      bool proposed = false;
      for (const auto& [key, group] : candidates(groups, declined)) {
        // Built at the first candidate, so a round without candidates does not pay for it; the
        // later candidates of the round share it.
        if (!check) check.emplace(std::span<const Rule>(rules), has_dependencies_);
        const std::string pattern = key->pattern();
        // The final operations depend on which members survive the check, so the check is made
        // against the wildcard with all operations.
        const Rule lowest =
            Traits::make_wildcard(pattern, key->action, key->precedence, FileOperations::all());
        std::vector<std::size_t> members = safe_members(group->members, rules, *check, lowest);
        // Six members of which two fail the check leave four: the group is passed over without
        // being declined, and the next best candidate gets its turn.
        if (members.size() < 5) continue;

        FileOperations operations;
        Proposal proposal{{}, pattern, {}};
        for (std::size_t m : members) {
          // United over the surviving members only, so the wildcard does not take on operations
          // from a rule that stays on its own.
          operations = operations | Traits::operations(rules[m]);
          proposal.items.push_back(rules[m].path);
        }
        proposal.label = Traits::merge_label(operations);
        proposed = true;
        if (!accepted(proposal)) {
          declined.insert(OwnedPathKey(*key));
          break;
        }
        // Must be built before the members are removed: from then on the text that the key's base
        // views may be gone.
        Rule replacement = Traits::make_wildcard(pattern, key->action, key->precedence, operations);
        replace_members(rules, std::move(members), std::move(replacement));
        // The size is taken from the proposal because members has been moved from by now.
        if (auto saved = commit(proposal.items.size()); !saved) return saved;
        // Groups, candidates and the check all describe the list before the replacement, so no
        // further candidate of this round may be used.
        break;
      }
      if (!proposed) return {};
    }
  }

  // The same cycle as run_paths, with ports in place of operations and with transports and
  // direction as part of the key.
  tl::expected<void, std::string> run_network() {
    for (;;) {
      std::vector<NetworkRule>& rules = policy_.network->rules;
      const NetGroups groups = build_net_groups(rules);
      std::optional<ReplacementCheck<NetworkRule>> check;
      bool proposed = false;
      for (const auto& [key, group] : candidates(groups, declined_network_)) {
        if (!check) check.emplace(std::span<const NetworkRule>(rules), has_dependencies_);
        NetworkRule replacement;
        replacement.host = HostPattern::hostname(key->pattern());
        replacement.transports = key->transports;
        replacement.direction = key->direction;
        replacement.action = key->action;
        replacement.precedence = key->precedence;
        // All ports rank lowest: the check holds for whatever ports the family ends up with.
        std::vector<std::size_t> members = safe_members(group->members, rules, *check, replacement);
        if (members.size() < 5) continue;

        std::optional<std::vector<std::uint16_t>> ports = group->ports;
        // The group's ports cover every member, including those that failed the check. If five
        // rules with port 443 remain and one with port 22 dropped out, the group holds 22 and 443
        // but the wildcard must get only 443.
        if (members.size() != group->members.size()) ports = united_ports(rules, members);
        replacement.ports = ports ? Ports::from_vec(std::move(*ports)) : Ports::all();
        Proposal proposal{{}, key->pattern(), "network rules"};
        for (std::size_t m : members) proposal.items.push_back(rules[m].host.to_string());
        proposed = true;
        if (!accepted(proposal)) {
          declined_network_.insert(OwnedNetKey(*key));
          break;
        }
        replace_members(rules, std::move(members), std::move(replacement));
        if (auto saved = commit(proposal.items.size()); !saved) return saved;
        break;
      }
      if (!proposed) return {};
    }
  }

  static std::optional<std::vector<std::uint16_t>> united_ports(
      const std::vector<NetworkRule>& rules, const std::vector<std::size_t>& members) {
    std::vector<std::uint16_t> ports;
    for (std::size_t m : members) {
      // One member open on all ports makes the union all ports, which none stands for here as in
      // NetGroup.
      if (rules[m].ports.is_all()) return std::nullopt;
      for (std::uint16_t port : rules[m].ports.list()) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
      }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  Policy& policy_;
  bool yes_;
  std::istream& in_;
  std::ostream& out_;
  const SavePolicy& save_;
  bool has_dependencies_;
  std::size_t merged_ = 0;
  std::set<OwnedPathKey> declined_files_;
  std::set<OwnedNetKey> declined_network_;
  std::set<OwnedPathKey> declined_exec_;
};

}  // namespace

bool confirm_wildcard_merge(const std::vector<std::string>& items, std::string_view pattern,
                            std::string_view label, std::istream& in, std::ostream& out) {
  out << "Merge " << items.size() << " " << label << ":\n";
  // Seven items print three paths and "...(4 more)"; exactly three print no such line.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) out << "  " << items[i] << "\n";
  if (items.size() > 3) out << "  ...(" << items.size() - 3 << " more)\n";
  // The prompt ends without a line break, so it is flushed to be visible before the read blocks.
  out << "Into:\n  " << pattern << "\n[y/N] " << std::flush;

  std::string line;
  if (!std::getline(in, line)) return false;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = line.find_first_not_of(kSpace);
  if (first == std::string::npos) return false;
  const std::size_t last = line.find_last_not_of(kSpace);
  const std::string_view answer = std::string_view(line).substr(first, last - first + 1);
  // Only the single letter counts, so "yes" is taken as no.
  return answer == "y" || answer == "Y";
}

tl::expected<std::size_t, std::string> run_wildcard_stage(Policy& policy, bool yes,
                                                          std::istream& in, std::ostream& out,
                                                          const SavePolicy& save) {
  return Stage(policy, yes, in, out, save).run();
}

}  // namespace tarn::policy::commands
