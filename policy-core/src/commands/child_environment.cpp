/*
 * Builds a child command's environment by putting variable names through prioritised allow and
 * deny patterns. Both loops ask the same winner function but differ in their default: a `set`
 * value stays unless a deny wins, a process variable is left out unless an allow wins. Expansion
 * runs first, so patterns and values are both taken from the expanded section.
 */
#include "commands/child_environment.h"

#include "engine/env_pattern.h"

namespace tarn::policy {
namespace {

// The pattern that decides a name: highest priority, deny before allow on a tie, else the
// earlier one. None when no pattern matches.
const SourcedEnvPattern* winning_pattern(const std::vector<SourcedEnvPattern>& patterns,
                                         std::string_view name) {
  const SourcedEnvPattern* winner = nullptr;
  for (const SourcedEnvPattern& p : patterns) {
    if (p.pattern != "all" && !matches_pattern(name, p.pattern)) continue;
    // Of two matching patterns at priority 1, a deny replaces an earlier allow, and a later allow
    // at 1 cannot win the name back, though one at 2 can.
    if (winner == nullptr || p.priority > winner->priority ||
        (p.priority == winner->priority && p.deny && !winner->deny)) {
      winner = &p;
    }
  }
  return winner;
}

}  // namespace

EnvironmentMap child_environment(const std::optional<SourcedEnvironment>& environment,
                                 const VariableContext& context, const EnvironmentMap& process) {
  if (!environment) return process;
  const SourcedEnvironment expanded = environment->expand_variables(context);
  const std::vector<SourcedEnvPattern>& patterns = expanded.patterns();
  if (patterns.empty()) return expanded.set_values();

  EnvironmentMap out;
  for (const auto& [name, value] : expanded.set_values()) {
    const SourcedEnvPattern* winner = winning_pattern(patterns, name);
    if (winner == nullptr || !winner->deny) out.emplace(name, value);
  }
  for (const auto& [name, value] : process) {
    // A `set` value takes the place of the process's value for the same name.
    if (expanded.set_values().contains(name)) continue;
    const SourcedEnvPattern* winner = winning_pattern(patterns, name);
    if (winner != nullptr && !winner->deny) out.emplace(name, value);
  }
  return out;
}

}  // namespace tarn::policy
