/*
 * Decides whether one rule can give way to another without changing which action wins. The
 * constructor turns each rule into a Shape of root and segments and files it by action and last
 * segment. keeps_decisions compares the two priorities and, if the replacement ranks lower or
 * cannot be compared, looks for a rule of the opposite action that might now win.
 * patterns_may_intersect tells whether such a rival can meet the removed rule at all. Where roots
 * cannot be compared, a change is assumed, so the answer leans towards keeping the rule.
 */
#include "commands/replacement_check.h"

#include <algorithm>

#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy::commands {
namespace {

// The marker must be the whole path or be followed by a slash: '~/x' qualifies, '~bob/x' does not.
// Once equality has failed, a matching prefix means the path is longer, so the index is in range.
bool is_root_form(std::string_view path, std::string_view marker) {
  return path == marker || (path.starts_with(marker) && path[marker.size()] == '/');
}

// Empty pieces are skipped, so '/etc//ssh/' gives 'etc' and 'ssh'. Lower-casing here makes
// comparisons of these tokens ignore case.
std::vector<Segment> path_tokens(std::string_view rest) {
  const std::string lower = unicode::to_lowercase(rest);
  std::vector<Segment> tokens;
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t slash = lower.find('/', start);
    if (slash == std::string::npos) slash = lower.size();
    if (slash > start)
      tokens.push_back(Segment::parse(std::string_view(lower).substr(start, slash - start)));
    start = slash + 1;
  }
  return tokens;
}

bool is_single(const Segment& s) { return !s.is_globstar(); }

// Some one segment matches both.
bool segments_may_meet(const Segment& a, const Segment& b) {
  if (const std::string* text = a.literal()) return b.matches(*text);
  if (const std::string* text = b.literal()) return a.matches(*text);
  // Two wildcard segments are taken to meet without proof, so 'a*' and 'b*' count as overlapping;
  // that can only make the check stricter.
  return true;
}

// Rules that the engine files without variable expansion shift their scores alike.
bool expansion_free(PathRoot root) {
  return root == PathRoot::Absolute || root == PathRoot::Relative;
}

bool same_priority_footing(PathRoot a, PathRoot b) {
  // An Unknown root is comparable with nothing, not even another Unknown, while Home compares only
  // with Home and Cwd only with Cwd.
  if (a == PathRoot::Unknown || b == PathRoot::Unknown) return false;
  return (expansion_free(a) && expansion_free(b)) || a == b;
}

// `a` wins over a rule of the other action with priority `b`: deny wins ties.
bool beats(std::int32_t a, Action a_action, std::int32_t b) {
  return a > b || (a == b && a_action == Action::Deny);
}

// Kind-specific parts: the priority the engine gives a rule, its path or host form, and
// whether its other conditions leave room for a question of the removed rule.

std::int32_t priority(const FilesystemRule& r) {
  return filesystem_rule_precedence(r, RuleSource::root());
}
std::int32_t priority(const NetworkRule& r) {
  return network_rule_precedence(r, RuleSource::root());
}
std::int32_t priority(const ExecRule& r) { return exec_rule_precedence(r, RuleSource::root()); }

PathRoot root_of(const FilesystemRule& r) { return classify_path(r.path).root; }
PathRoot root_of(const ExecRule& r) { return classify_path(r.path).root; }
// Host rules have no variable root; one fixed value puts their priorities on the same footing.
PathRoot root_of(const NetworkRule&) { return PathRoot::Absolute; }

bool conditions_overlap(const FilesystemRule& a, const FilesystemRule& b) {
  return !(a.operations & b.operations).empty();
}
bool conditions_overlap(const ExecRule&, const ExecRule&) { return true; }
bool conditions_overlap(const NetworkRule& a, const NetworkRule& b) {
  if (a.direction && b.direction && *a.direction != *b.direction) return false;
  if (a.ports.is_all() || b.ports.is_all()) return true;
  const auto& bl = b.ports.list();
  return std::any_of(a.ports.list().begin(), a.ports.list().end(), [&](std::uint16_t p) {
    return std::find(bl.begin(), bl.end(), p) != bl.end();
  });
}

}  // namespace

PathForm classify_path(std::string_view path) {
  PathForm form;
  if (is_root_form(path, "~")) {
    form = {PathRoot::Home, path.substr(1)};
  } else if (is_root_form(path, "$HOME")) {
    form = {PathRoot::Home, path.substr(5)};
  } else if (is_root_form(path, ".")) {
    form = {PathRoot::Cwd, path.substr(1)};
  } else if (is_root_form(path, "$CWD")) {
    form = {PathRoot::Cwd, path.substr(4)};
  } else if (path.starts_with('/')) {
    form = {PathRoot::Absolute, path};
  } else {
    form = {PathRoot::Relative, path};
  }
  // A leftover variable or a dot component leaves open which path is meant: '$HOME/$X' ends up
  // Unknown although its '$HOME' was recognised.
  if (form.rest.find('$') != std::string_view::npos || path.find("/..") != std::string_view::npos ||
      path.find("/./") != std::string_view::npos) {
    form.root = PathRoot::Unknown;
  }
  return form;
}

bool patterns_may_intersect(std::span<const Segment> a, std::span<const Segment> b) {
  // Searches pairs (i, j) of segments consumed in `a` and `b`. `seen` flattens the table of
  // a.size() + 1 by b.size() + 1 pairs and admits each pair once, which bounds the work even with
  // many globstars. For '** / x' against 'etc / x' the pairs (0,0), (0,1), (1,1), (2,2) lead to a
  // match.
  const std::size_t width = b.size() + 1;
  std::vector<char> seen((a.size() + 1) * width, 0);
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, 0}};
  auto visit = [&](std::size_t i, std::size_t j) {
    char& mark = seen[i * width + j];
    if (!mark) {
      mark = 1;
      pending.emplace_back(i, j);
    }
  };
  seen[0] = 1;
  while (!pending.empty()) {
    const auto [i, j] = pending.back();
    pending.pop_back();
    if (i == a.size() && j == b.size()) return true;
    const bool a_glob = i < a.size() && a[i].is_globstar();
    const bool b_glob = j < b.size() && b[j].is_globstar();
    if (a_glob) visit(i + 1, j);  // it swallows nothing more
    if (b_glob) visit(i, j + 1);
    // The globstar takes one segment and stays, so only the other side moves. When both sides are
    // at a globstar, the two steps above suffice, since either can be passed over.
    if (a_glob && j < b.size() && is_single(b[j])) visit(i, j + 1);
    if (b_glob && i < a.size() && is_single(a[i])) visit(i + 1, j);
    if (i < a.size() && j < b.size() && is_single(a[i]) && is_single(b[j]) &&
        segments_may_meet(a[i], b[j])) {
      visit(i + 1, j + 1);
    }
  }
  return false;
}

template <typename Rule>
typename ReplacementCheck<Rule>::Shape ReplacementCheck<Rule>::shape_of(const Rule& rule) {
  if constexpr (std::is_same_v<Rule, NetworkRule>) {
    const HostPattern::Hostname* name = rule.host.as_hostname();
    // Addresses and blocks are compared by value, not by label: no shape can stand for them.
    if (!name) return {PathRoot::Unknown, {}};
    // A lone '*' covers a host of any number of labels, hence a globstar.
    if (name->text == "*") return {PathRoot::Absolute, {Segment{Segment::GlobStar{}}}};
    return {PathRoot::Absolute, parse_host_pattern(unicode::to_lowercase(name->text))};
  } else {
    const PathForm form = classify_path(rule.path);
    if (form.root == PathRoot::Unknown) return {PathRoot::Unknown, {}};
    return {form.root, path_tokens(form.rest)};
  }
}

template <typename Rule>
ReplacementCheck<Rule>::ReplacementCheck(std::span<const Rule> rules, bool has_dependencies)
    : rules_(rules), has_dependencies_(has_dependencies) {
  shapes_.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    shapes_.push_back(shape_of(rules[i]));
    const Shape& shape = shapes_.back();
    // Two patterns that both end in a literal can meet only if those literals are equal, so
    // lookups can go by that word. A relative pattern also matches what lies below it, so its last
    // token fixes nothing and the rule goes to `always`.
    const std::string* last = shape.tokens.empty() || shape.root == PathRoot::Relative
                                  ? nullptr
                                  : shape.tokens.back().literal();
    Index& index = index_[static_cast<std::size_t>(rules[i].action)];
    if (shape.root == PathRoot::Unknown || !last) {
      index.always.push_back(i);
    } else {
      index.by_last_literal[*last].push_back(i);
    }
  }
}

template <typename Rule>
bool ReplacementCheck<Rule>::could_match(std::size_t other, const Rule& removed,
                                         const Shape& removed_shape) const {
  const Rule& rule = rules_[other];
  if (!conditions_overlap(rule, removed)) return false;
  const Shape& shape = shapes_[other];
  if constexpr (std::is_same_v<Rule, NetworkRule>) {
    // An address rule never matches a host name, and a host name rule never removes one.
    if (shape.root == PathRoot::Unknown) return removed_shape.root == PathRoot::Unknown;
  }
  if (shape.root == PathRoot::Unknown || removed_shape.root == PathRoot::Unknown) return true;

  // Rooted the same way, both sides are anchored at that root; otherwise a variable root
  // stands for any run of segments, and a relative pattern matches anywhere.
  const bool shared_root = shape.root == removed_shape.root && shape.root != PathRoot::Relative;
  auto widen = [&](const Shape& s) {
    std::vector<Segment> tokens;
    // '~/.ssh' against '/home/bob/.ssh' becomes '** / .ssh' and meets it; against another '~'
    // pattern no globstar is added.
    const bool lead = !shared_root && s.root != PathRoot::Absolute;
    if (lead) tokens.push_back(Segment{Segment::GlobStar{}});
    tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
    if (s.root == PathRoot::Relative) tokens.push_back(Segment{Segment::GlobStar{}});
    return tokens;
  };
  const std::vector<Segment> a = widen(shape);
  const std::vector<Segment> b = widen(removed_shape);
  return patterns_may_intersect(a, b);
}

template <typename Rule>
bool ReplacementCheck<Rule>::keeps_decisions(const Rule& removed, const Rule& replacement) const {
  // Only ranks and rivals are compared. That the replacement has the same action and matches
  // whatever the removed rule matched is not tested here and must hold before the call.
  const std::int32_t removed_priority = priority(removed);
  const std::int32_t replacement_priority = priority(replacement);
  const PathRoot removed_root = root_of(removed);
  const PathRoot replacement_root = root_of(replacement);
  // A replacement that ranks no lower decides wherever the removed rule did.
  if (same_priority_footing(removed_root, replacement_root) &&
      replacement_priority >= removed_priority) {
    return true;
  }

  // With dependencies, a deny whose replacement is weaker or incomparable is kept without looking
  // for rivals in `rules_`.
  if (has_dependencies_ && removed.action == Action::Deny &&
      (!same_priority_footing(removed_root, replacement_root) ||
       replacement_priority < removed_priority)) {
    return false;
  }

  const Shape removed_shape = shape_of(removed);
  // A rival flips a decision if it beats the replacement but did not beat the removed rule. With
  // removed deny 50, replacement deny 30 and rival allow 40, 40 beats 30 but not 50, so the answer
  // would change.
  auto flips = [&](std::size_t i) {
    const Rule& other = rules_[i];
    if (other.action == removed.action) return false;
    if (!could_match(i, removed, removed_shape)) return false;
    const PathRoot other_root = root_of(other);
    if (!same_priority_footing(other_root, removed_root) ||
        !same_priority_footing(other_root, replacement_root) ||
        !same_priority_footing(removed_root, replacement_root)) {
      return true;
    }
    const std::int32_t p = priority(other);
    return beats(p, other.action, replacement_priority) &&
           !beats(p, other.action, removed_priority);
  };

  const std::string* last = nullptr;
  if (removed_shape.root != PathRoot::Unknown && removed_shape.root != PathRoot::Relative &&
      !removed_shape.tokens.empty()) {
    last = removed_shape.tokens.back().literal();
  }
  // Without a fixed last segment the index cannot narrow the search, so the rules are tried one by
  // one.
  if (!last) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (flips(i)) return false;
    }
    return true;
  }
  // Relies on Allow being 0 and Deny 1, because the constructor indexes by the cast action.
  const Index& opposite = index_[removed.action == Action::Allow ? 1 : 0];
  if (auto found = opposite.by_last_literal.find(*last); found != opposite.by_last_literal.end()) {
    for (std::size_t i : found->second) {
      if (flips(i)) return false;
    }
  }
  for (std::size_t i : opposite.always) {
    if (flips(i)) return false;
  }
  return true;
}

// The template bodies live in this source file, so a rule type is usable elsewhere only if
// instantiated here; a new one also needs its own priority, root_of and conditions_overlap.
template class ReplacementCheck<FilesystemRule>;
template class ReplacementCheck<NetworkRule>;
template class ReplacementCheck<ExecRule>;

}  // namespace tarn::policy::commands
