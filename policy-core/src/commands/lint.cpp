/*
 * Runs a fixed set of lint rules over one policy file and prints what they find, after repairing
 * what they can when asked to. The rules share one policy in memory: fixes change it first, and
 * the checks then see the changed form, so a repaired problem is not listed again. Findings and
 * the fix count go to the error stream.
 */
#include "commands/lint.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "commands/common.h"
#include "commands/lint_rules.h"
#include "commands/merge_exact.h"
#include "commands/policy_input.h"

namespace tarn::policy::commands {

std::int32_t lint_policy(std::string_view path, bool fix, std::ostream& err,
                         const std::vector<std::string>& link_prefixes) {
  const PolicyInput input = PolicyInput::of(path);
  std::optional<Policy> policy = input.read(err);
  if (!policy) return 1;
  const std::filesystem::path& resolved = input.resolved;
  const std::string& name = input.name;

  std::vector<std::unique_ptr<LintRule>> rules;
  rules.push_back(std::make_unique<MacosSymlinkLint>(link_prefixes));
  rules.push_back(std::make_unique<DangerousRuleLint>());
  rules.push_back(std::make_unique<SymlinkOnDiskLint>());

  std::size_t fixed = 0;
  if (fix) {
    for (const auto& rule : rules) fixed += rule->fix(*policy);
    run_exact_stage(*policy);  // what the clean-up removes is not counted
    // A clean-up that changed something without any fix is not saved, though the checks below
    // still see its result. A failed save ends the command before any check runs.
    if (fixed > 0) {
      if (auto saved = save_policy(*policy, resolved); !saved) {
        err << "error: " << saved.error() << "\n";
        return 1;
      }
    }
  }

  std::vector<LintDiagnostic> findings;
  for (const auto& rule : rules) {
    std::vector<LintDiagnostic> found = rule->check(*policy);
    findings.insert(findings.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
  }
  // Orders by the enumerators' values; within one severity the findings stay in rule order.
  std::stable_sort(
      findings.begin(), findings.end(),
      [](const LintDiagnostic& a, const LintDiagnostic& b) { return a.severity < b.severity; });
  for (const LintDiagnostic& finding : findings) err << finding.to_string() << "\n";
  if (fixed > 0) err << "Fixed " << fixed << " issues in " << name << "\n";

  // Findings of other severities are printed but leave the exit code at 0.
  const bool has_error = std::any_of(findings.begin(), findings.end(), [](const auto& f) {
    return f.severity == LintSeverity::Error;
  });
  return has_error ? 1 : 0;
}

std::int32_t lint_policy(std::string_view path, bool fix) {
  return lint_policy(path, fix, std::cerr, private_link_prefixes_here());
}

}  // namespace tarn::policy::commands
