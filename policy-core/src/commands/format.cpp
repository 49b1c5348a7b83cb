/*
 * Puts a policy into one fixed order and spelling and turns it into file text.
 * sort_and_normalize_policy changes the caller's policy in place: paths are shortened first, then
 * the lists are sorted, with hosts ordered by the key from reverse_domain_sort_key.
 * serialize_policy neither sorts nor normalises, so a caller that wants canonical text has to run
 * the sort first. No state is kept between calls; the home and working directories come in as
 * arguments.
 */
#include "commands/format.h"

#include <algorithm>
#include <array>
#include <vector>

#include "registry_client/defaults.h"
#include "serialization/serialize.h"
#include "serialization/utf8.h"

namespace tarn::policy {
namespace {

// Empty or undecodable directories are ignored: an empty one would otherwise match every
// absolute path at its "/".
std::optional<std::string_view> usable_directory(std::optional<std::string_view> dir) {
  if (!dir || dir->empty() || !serialization::is_valid_utf8(*dir)) return std::nullopt;
  return dir;
}

// The rest of `path` after `prefix` when the path is the prefix itself ("") or continues it
// with a "/" (the rest then starts with that "/").
std::optional<std::string_view> rest_after(std::string_view path, std::string_view prefix) {
  // The character after the prefix decides: for the prefix /home/al, the path /home/al/x gives /x,
  // while /home/alice gives nothing although its first bytes match.
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// Empty labels are kept, so "a..b" gives three labels and an empty text gives one. The views point
// into the text, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view text) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Second-level names under which a two-letter country code forms the suffix (shop.co.zz).
bool is_second_level(std::string_view label) {
  constexpr std::array<std::string_view, 7> kNames = {"com", "org", "net", "gov",
                                                      "edu", "co",  "ac"};
  return std::find(kNames.begin(), kNames.end(), label) != kNames.end();
}

template <typename Rule>
void normalize_paths(std::vector<Rule>& rules, std::optional<std::string_view> home,
                     std::optional<std::string_view> cwd) {
  for (Rule& rule : rules) rule.path = normalize_path(rule.path, home, cwd);
}

template <typename Rule, typename Key>
void stable_sort_by(std::vector<Rule>& rules, Key key) {
  std::stable_sort(rules.begin(), rules.end(),
                   [&](const Rule& a, const Rule& b) { return key(a) < key(b); });
}

}  // namespace

std::string schema_comment() {
  std::string out = "# yaml-language-server: $schema=";
  out += kDefaultRegistryUrl;
  out += "/schemas/policy/v1.json\n\n";
  return out;
}

std::string normalize_path(std::string_view path, std::optional<std::string_view> home,
                           std::optional<std::string_view> cwd) {
  home = usable_directory(home);
  cwd = usable_directory(cwd);
  // When the working directory lies under home, trying home first would turn /home/al/p/x into
  // ~/p/x instead of ./x. The $CWD and $HOME spellings are rewritten only when the matching
  // directory is given.
  if (cwd) {
    if (auto rest = rest_after(path, *cwd)) return "." + std::string(*rest);
    if (auto rest = rest_after(path, "$CWD")) return "." + std::string(*rest);
  }
  if (home) {
    if (auto rest = rest_after(path, *home)) return "~" + std::string(*rest);
    if (auto rest = rest_after(path, "$HOME")) return "~" + std::string(*rest);
  }
  return std::string(path);
}

std::pair<std::string, std::string> reverse_domain_sort_key(const HostPattern& host) {
  const HostPattern::Hostname* name = host.as_hostname();
  if (!name) return {host.to_string(), std::string()};

  std::string_view text = name->text;
  // The wildcard does not count, so *.example.com and example.com get the same key and keep their
  // written order.
  if (text.starts_with("*.")) text.remove_prefix(2);
  const std::vector<std::string_view> labels = split_labels(text);
  // A single label such as localhost has no suffix to split off.
  if (labels.size() < 2) return {std::string(text), std::string()};

  const std::size_t n = labels.size();
  // For api.shop.co.zz the suffix is co.zz, which makes the key (shop.api, co.zz); for
  // api.example.com it is com alone, giving (example.api, com). Asking for more than two labels
  // leaves a name in front of the suffix: co.zz itself splits into co and zz.
  const bool country_suffix = n > 2 && is_second_level(labels[n - 2]) && labels[n - 1].size() == 2;
  const std::size_t suffix_start = country_suffix ? n - 2 : n - 1;

  std::string first;
  // The counter runs one ahead of the label it adds, because an unsigned index counting down
  // through zero would wrap.
  for (std::size_t i = suffix_start; i > 0; --i) {
    if (i < suffix_start) first += '.';
    first += labels[i - 1];
  }
  std::string second;
  for (std::size_t i = suffix_start; i < n; ++i) {
    if (i > suffix_start) second += '.';
    second += labels[i];
  }
  return {std::move(first), std::move(second)};
}

void sort_and_normalize_policy(Policy& policy, std::optional<std::string_view> home,
                               std::optional<std::string_view> cwd) {
  if (policy.files && !policy.files->rules.empty()) {
    // Normalising comes before sorting so that the order fits the text as written: /work/b that
    // became ./b sorts by its dot.
    normalize_paths(policy.files->rules, home, cwd);
    stable_sort_by(policy.files->rules,
                   [](const FilesystemRule& r) -> const std::string& { return r.path; });
  }
  if (policy.network) {
    // Each key is computed once: `merge` writes a large policy after every accepted proposal.
    std::vector<NetworkRule>& rules = policy.network->rules;
    std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keyed;
    keyed.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      keyed.emplace_back(reverse_domain_sort_key(rules[i].host), i);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NetworkRule> sorted;
    sorted.reserve(rules.size());
    // Each index occurs once in keyed, so no rule is moved from twice; the emptied vector is then
    // replaced as a whole.
    for (const auto& entry : keyed) sorted.push_back(std::move(rules[entry.second]));
    rules = std::move(sorted);
  }
  if (policy.exec && !policy.exec->rules.empty()) {
    normalize_paths(policy.exec->rules, home, cwd);
    stable_sort_by(policy.exec->rules,
                   [](const ExecRule& r) -> const std::string& { return r.path; });
  }
  if (policy.io_devices) {
    stable_sort_by(policy.io_devices->rules,
                   [](const IoDeviceRule& r) -> const std::string& { return r.class_name; });
  }
  if (policy.environment) {
    EnvironmentRules& rules = policy.environment->rules;
    if (rules.deny) std::stable_sort(rules.deny->begin(), rules.deny->end());
    if (rules.allow) {
      // Only the list form of allow has names to sort; any other form is left as it is.
      if (auto* names = std::get_if<std::vector<std::string>>(&*rules.allow)) {
        std::stable_sort(names->begin(), names->end());
      }
    }
  }
}

tl::expected<std::string, std::string> serialize_policy(const Policy& policy) {
  auto yaml = serialization::to_yaml(policy);
  if (!yaml) return tl::unexpected(std::move(yaml.error()));
  return schema_comment() + *yaml;
}

}  // namespace tarn::policy
