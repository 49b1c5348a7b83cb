/*
 * Shortens a policy's rule lists in up to three passes: equal rules are dropped, rules that differ
 * only in operations or ports are folded together, and rules covered by a wildcard are removed.
 * `run_exact_stage` runs the passes that apply to each section and counts the rules saved. Folding
 * and covering first compare text and fields, then ask a `ReplacementCheck` built over the list as
 * it stood when that pass began; a refusal leaves the rule in place. Survivors keep their relative
 * order, and a folded rule stands where its first source stood.
 */
#include "commands/merge_exact.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "commands/replacement_check.h"

namespace tarn::policy::commands {
namespace {

// The shifted seed makes the result depend on the order in which values are fed in.
void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Equal rules must get equal hashes, or `remove_duplicates` would miss them; unequal rules may
// collide, as the equality test separates them. So a field may be left out of a hash, but nothing
// outside the equality comparison may be added.
std::size_t hash_of(const FilesystemRule& r) {
  std::size_t h = std::hash<std::string>{}(r.path);
  hash_combine(h, r.operations.bits());
  hash_combine(h, static_cast<std::size_t>(r.action));
  hash_combine(h, r.precedence ? std::hash<std::int32_t>{}(*r.precedence) : 1);
  return h;
}

std::size_t hash_of(const NetworkRule& r) {
  std::size_t h = r.host.hash();
  // Adding 1 keeps a present value of 0 apart from an absent one. Ports below follow the same
  // idea: all ports give 0, an empty list gives 1.
  hash_combine(h, r.transports ? static_cast<std::size_t>(*r.transports) + 1 : 0);
  hash_combine(h, r.direction ? static_cast<std::size_t>(*r.direction) + 1 : 0);
  hash_combine(h, r.ports.is_all() ? 0 : r.ports.list().size() + 1);
  for (std::uint16_t port : r.ports.list()) hash_combine(h, port);
  hash_combine(h, static_cast<std::size_t>(r.action));
  hash_combine(h, r.precedence ? std::hash<std::int32_t>{}(*r.precedence) : 1);
  return h;
}

// Subcommand and arguments are left to the equality test.
std::size_t hash_of(const ExecRule& r) {
  std::size_t h = std::hash<std::string>{}(r.path);
  hash_combine(h, static_cast<std::size_t>(r.action));
  hash_combine(h, r.precedence ? std::hash<std::int32_t>{}(*r.precedence) : 1);
  return h;
}

std::size_t hash_of(const IoDeviceRule& r) {
  std::size_t h = std::hash<std::string>{}(r.class_name);
  hash_combine(h, static_cast<std::size_t>(r.action));
  hash_combine(h, r.precedence ? std::hash<std::int32_t>{}(*r.precedence) : 1);
  return h;
}

// Keeps the first of every set of equal rules, in place.
template <typename Rule>
void remove_duplicates(std::vector<Rule>& rules) {
  // Maps a hash to positions in `kept`, not in `rules`, whose elements are moved away as the loop
  // goes on.
  std::unordered_map<std::size_t, std::vector<std::size_t>> kept_by_hash;
  std::vector<Rule> kept;
  kept.reserve(rules.size());
  for (Rule& rule : rules) {
    std::vector<std::size_t>& bucket = kept_by_hash[hash_of(rule)];
    // A shared hash only narrows the search; the rules' own equality decides.
    const bool seen =
        std::any_of(bucket.begin(), bucket.end(), [&](std::size_t i) { return kept[i] == rule; });
    if (seen) continue;
    bucket.push_back(kept.size());
    kept.push_back(std::move(rule));
  }
  rules = std::move(kept);
}

bool has_star(std::string_view text) { return text.find('*') != std::string_view::npos; }

// The byte-wise cover holds for what the engine matches only when both paths expand from the
// same root and the covered one expands predictably.
bool covers_path(std::string_view wildcard, std::string_view path) {
  // The text test comes first. After it, a path with an unknown root is refused even when the
  // wildcard's root is unknown too.
  if (!path_matches_wildcard(path, wildcard)) return false;
  const PathRoot root = classify_path(path).root;
  return root != PathRoot::Unknown && root == classify_path(wildcard).root;
}

// One output rule of a fold and the input rules folded into it.
template <typename Rule>
struct Fold {
  Rule rule;
  // Positions in the pass's input, beginning with the rule that opened the fold.
  std::vector<std::size_t> sources;
};

// Folds rules that share a key into the first of them with `combine`, unless that could change
// a decision for one of the rules folded in; such a rule stays on its own.
template <typename Rule, typename KeyOf, typename Combine>
void fold_rules(std::vector<Rule>& rules, bool has_dependencies, KeyOf key_of, Combine combine) {
  // The input stays unmodified for the whole pass, because the check is built on a span over it
  // and `sources` index into it.
  const std::vector<Rule> input = std::move(rules);
  const ReplacementCheck<Rule> check(std::span<const Rule>(input), has_dependencies);
  std::vector<Fold<Rule>> output;
  std::unordered_map<std::string, std::size_t> slot_of;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The first rule with a key claims the slot. A later rule that could not be folded gets its
    // own output entry but no slot, so the next rule with that key is again tried against the
    // first.
    const auto [slot, fresh] = slot_of.try_emplace(key_of(input[i]), output.size());
    if (!fresh) {
      Fold<Rule>& into = output[slot->second];
      Rule merged = combine(into.rule, input[i]);
      // The widened rule would now stand for all earlier sources as well, so each is checked
      // again. With ports 80 and 443 already folded, adding 22 tests the rule for {22, 80, 443}
      // against all three inputs.
      const bool safe = check.keeps_decisions(input[i], merged) &&
                        std::all_of(into.sources.begin(), into.sources.end(), [&](std::size_t s) {
                          return check.keeps_decisions(input[s], merged);
                        });
      if (safe) {
        into.rule = std::move(merged);
        into.sources.push_back(i);
        continue;
      }
      output.push_back({input[i], {i}});
      continue;
    }
    output.push_back({input[i], {i}});
  }
  rules.clear();
  rules.reserve(output.size());
  for (Fold<Rule>& fold : output) rules.push_back(std::move(fold.rule));
}

std::string precedence_key(const std::optional<std::int32_t>& precedence) {
  // "-" cannot be mistaken for a number, since a negative precedence has digits after the sign.
  return precedence ? std::to_string(*precedence) : std::string("-");
}

// Removes every rule that a wildcard rule of the same action and precedence covers, where the
// replacement keeps every decision. A wildcard can only cover rules that its anchor (the text
// before its wildcard part) leads to; `for_each_anchor` names every anchor that could lead to a
// rule, so that each rule meets only the wildcards that may cover it.
template <typename Rule, typename IsWildcard, typename AnchorOf, typename ForEachAnchor,
          typename Covers>
void subsume(std::vector<Rule>& rules, bool has_dependencies, IsWildcard is_wildcard,
             AnchorOf anchor_of, ForEachAnchor for_each_anchor, Covers covers) {
  // These are copies, because the list itself is moved from further down.
  std::vector<Rule> wildcards;
  for (const Rule& rule : rules) {
    if (is_wildcard(rule)) wildcards.push_back(rule);
  }
  if (wildcards.empty()) return;
  // The keys are views into the strings held by `wildcards`, so that vector must not grow or
  // change from here on.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_anchor;
  for (std::size_t i = 0; i < wildcards.size(); ++i) {
    by_anchor[anchor_of(wildcards[i])].push_back(i);
  }

  const std::vector<Rule> input = std::move(rules);
  const ReplacementCheck<Rule> check(std::span<const Rule>(input), has_dependencies);
  rules.clear();
  for (const Rule& rule : input) {
    bool removed = false;
    for_each_anchor(rule, [&](std::string_view anchor) {
      // The visitor cannot stop the caller's loop, so once a rule is removed the remaining anchors
      // are passed over.
      if (removed) return;
      const auto found = by_anchor.find(anchor);
      if (found == by_anchor.end()) return;
      for (std::size_t i : found->second) {
        const Rule& w = wildcards[i];
        // Wildcard rules are in `input` too and can meet themselves here. They survive because
        // each `covers` passed in refuses a rule that itself contains a star. The cheap field
        // comparisons run before the decision check.
        if (w.action == rule.action && w.precedence == rule.precedence && covers(w, rule) &&
            check.keeps_decisions(rule, w)) {
          removed = true;
          return;
        }
      }
    });
    if (!removed) rules.push_back(rule);
  }
}

// A wildcard path covers only paths that begin with its text before the first '*', less a
// final '/': "/opt/tool/**" also covers "/opt/tool".
std::string_view path_anchor(std::string_view wildcard) {
  std::string_view anchor = wildcard.substr(0, wildcard.find('*'));
  if (anchor.ends_with('/')) anchor.remove_suffix(1);
  return anchor;
}

template <typename F>
void for_each_prefix(std::string_view path, F&& visit) {
  for (std::size_t n = 0; n <= path.size(); ++n) visit(path.substr(0, n));
}

// `steps` must not lengthen the list, or the unsigned difference would wrap around.
template <typename Rule>
std::size_t run_section(std::vector<Rule>& rules,
                        const std::function<void(std::vector<Rule>&)>& steps) {
  const std::size_t before = rules.size();
  steps(rules);
  return before - rules.size();
}

}  // namespace

// An explicit list never counts as covering all ports, however long it is. An empty `b` list is
// covered by any `a`.
bool ports_are_superset(const Ports& a, const Ports& b) {
  if (a.is_all()) return true;
  if (b.is_all()) return false;
  const auto& held = a.list();
  return std::all_of(b.list().begin(), b.list().end(), [&](std::uint16_t port) {
    return std::find(held.begin(), held.end(), port) != held.end();
  });
}

bool path_matches_wildcard(std::string_view path, std::string_view pattern) {
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    const std::string_view base = pattern.substr(0, pattern.size() - 3);
    return path == base ||
           (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
  }
  if (pattern.ends_with("/*")) {
    const std::string_view base = pattern.substr(0, pattern.size() - 2);
    if (!path.starts_with(base) || path.size() <= base.size() + 1 || path[base.size()] != '/') {
      return false;
    }
    return path.find('/', base.size() + 1) == std::string_view::npos;
  }
  const std::size_t star = pattern.find('*');
  // What follows the star would have to match too; only a final star is understood here.
  if (star == std::string_view::npos || star + 1 != pattern.size()) return false;
  const std::string_view stem = pattern.substr(0, star);
  // The star may stand for nothing but not cross a slash: "/opt/tool*" matches "/opt/tool" and
  // "/opt/toolbox", not "/opt/tool/x".
  return path.starts_with(stem) && path.find('/', stem.size()) == std::string_view::npos;
}

void merge_fs_operations(std::vector<FilesystemRule>& rules, bool has_dependencies) {
  fold_rules(
      rules, has_dependencies,
      [](const FilesystemRule& r) {
        // Operations are left out of the key because they are what gets united. The null
        // characters keep neighbouring fields from running together into the key of a different
        // rule.
        return r.path + '\0' + std::string(to_string(r.action)) + '\0' +
               precedence_key(r.precedence);
      },
      [](const FilesystemRule& into, const FilesystemRule& next) {
        FilesystemRule merged = into;
        merged.operations = into.operations | next.operations;
        return merged;
      });
}

void subsume_fs_rules(std::vector<FilesystemRule>& rules, bool has_dependencies) {
  subsume(
      rules, has_dependencies, [](const FilesystemRule& r) { return has_star(r.path); },
      [](const FilesystemRule& w) { return path_anchor(w.path); },
      [](const FilesystemRule& r, auto&& visit) { for_each_prefix(r.path, visit); },
      [](const FilesystemRule& w, const FilesystemRule& r) {
        // The wildcard must hold all operations of the rule it replaces; sharing some of them is
        // not enough.
        return !has_star(r.path) && w.operations.contains(r.operations) &&
               covers_path(w.path, r.path);
      });
}

void merge_net_ports(std::vector<NetworkRule>& rules, bool has_dependencies) {
  fold_rules(
      rules, has_dependencies,
      [](const NetworkRule& r) {
        // Ports are the one part left out, as they are what gets folded. An absent transport or
        // direction becomes "-", so it folds only with another absent one.
        std::string key = r.host.to_string();
        key += '\0';
        key += r.transports ? to_string(*r.transports) : "-";
        key += '\0';
        key += r.direction ? to_string(*r.direction) : "-";
        key += '\0';
        key += to_string(r.action);
        key += '\0';
        key += precedence_key(r.precedence);
        return key;
      },
      [](const NetworkRule& into, const NetworkRule& next) {
        NetworkRule merged = into;
        // All ports absorb any list, and no list is read in that case.
        if (into.ports.is_all() || next.ports.is_all()) {
          merged.ports = Ports::all();
          return merged;
        }
        const std::vector<std::uint16_t>& before = into.ports.list();
        std::vector<std::uint16_t> ports = before;
        for (std::uint16_t port : next.ports.list()) {
          if (std::find(before.begin(), before.end(), port) == before.end()) ports.push_back(port);
        }
        // Sorting makes the result independent of which rule came first: {443} and {80} give {80,
        // 443} either way.
        std::sort(ports.begin(), ports.end());
        merged.ports = Ports::from_vec(std::move(ports));
        return merged;
      });
}

void subsume_net_rules(std::vector<NetworkRule>& rules, bool has_dependencies) {
  // Points into the rule itself, which the anchor views rely on; null means no hostname or no star
  // in it.
  auto wildcard_name = [](const NetworkRule& r) -> const std::string* {
    const HostPattern::Hostname* name = r.host.as_hostname();
    return name && has_star(name->text) ? &name->text : nullptr;
  };
  // A "*.suffix" rule can only cover a host that ends with ".suffix".
  subsume(
      rules, has_dependencies, [&](const NetworkRule& r) { return wildcard_name(r) != nullptr; },
      [&](const NetworkRule& w) {
        std::string_view pattern = *wildcard_name(w);
        // "*.example.com" is filed under "example.com". Other star patterns keep their whole text
        // and are refused later by the cover test.
        return pattern.starts_with("*.") ? pattern.substr(2) : pattern;
      },
      [](const NetworkRule& r, auto&& visit) {
        const HostPattern::Hostname* name = r.host.as_hostname();
        if (!name) return;
        const std::string_view host = name->text;
        // Visits what follows each dot: "a.b.example.com" gives "b.example.com", "example.com" and
        // "com".
        for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
             dot = host.find('.', dot + 1)) {
          visit(host.substr(dot + 1));
        }
      },
      [&](const NetworkRule& w, const NetworkRule& r) {
        const HostPattern::Hostname* name = r.host.as_hostname();
        const std::string* pattern = wildcard_name(w);
        if (!name || has_star(name->text) || !pattern || pattern->size() < 2 ||
            !pattern->starts_with("*.")) {
          return false;
        }
        const std::string_view suffix = std::string_view(*pattern).substr(2);
        const std::string_view host = name->text;
        // The size test keeps the index below in range. For "api.example.com" and the suffix
        // "example.com", the sizes are 15 and 11, so position 3 must be the dot and the label is
        // "api". For "a.b.example.com" the label would be "a.b", which is refused.
        if (host.size() <= suffix.size() || !host.ends_with(suffix) ||
            host[host.size() - suffix.size() - 1] != '.') {
          return false;
        }
        // "*." stands for exactly one label.
        const std::string_view label = host.substr(0, host.size() - suffix.size() - 1);
        if (label.empty() || label.find('.') != std::string_view::npos) return false;
        // Direction and transports must be equal, so a wildcard that leaves one open does not
        // replace a rule that sets it.
        return w.direction == r.direction && w.transports == r.transports &&
               ports_are_superset(w.ports, r.ports);
      });
}

void subsume_exec_rules(std::vector<ExecRule>& rules, bool has_dependencies) {
  subsume(
      rules, has_dependencies,
      [](const ExecRule& r) { return has_star(r.path) && !r.subcommand && !r.args; },
      [](const ExecRule& w) { return path_anchor(w.path); },
      [](const ExecRule& r, auto&& visit) { for_each_prefix(r.path, visit); },
      [](const ExecRule& w, const ExecRule& r) {
        return !has_star(r.path) && covers_path(w.path, r.path);
      });
}

std::size_t run_exact_stage(Policy& policy) {
  // An absent dependency list and an empty one count the same.
  const bool deps = policy.dependencies && !policy.dependencies->empty();
  std::size_t removed = 0;
  if (policy.files) {
    removed += run_section<FilesystemRule>(policy.files->rules, [&](auto& rules) {
      remove_duplicates(rules);
      merge_fs_operations(rules, deps);
      subsume_fs_rules(rules, deps);
    });
  }
  if (policy.network) {
    removed += run_section<NetworkRule>(policy.network->rules, [&](auto& rules) {
      remove_duplicates(rules);
      merge_net_ports(rules, deps);
      subsume_net_rules(rules, deps);
    });
  }
  if (policy.exec) {
    removed += run_section<ExecRule>(policy.exec->rules, [&](auto& rules) {
      remove_duplicates(rules);
      subsume_exec_rules(rules, deps);
    });
  }
  if (policy.io_devices) {
    removed += run_section<IoDeviceRule>(policy.io_devices->rules,
                                         [](auto& rules) { remove_duplicates(rules); });
  }
  return removed;
}

}  // namespace tarn::policy::commands
