#include "commands/lint.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "commands/common.h"
#include "commands/display_name.h"
#include "commands/lint_rules.h"
#include "commands/merge_exact.h"
#include "parser/parser.h"

namespace tarn::policy::commands {

std::int32_t lint_policy(std::string_view path, bool fix, std::ostream& err,
                         const std::vector<std::string>& link_prefixes) {
  const std::filesystem::path resolved = resolve_path(path);
  const std::string name = display_name(path);

  auto policy = parse_policy_file(resolved);
  if (!policy) {
    err << "error: Failed to parse " << name << ":\n  " << policy.error().to_string() << "\n";
    return 1;
  }

  std::vector<std::unique_ptr<LintRule>> rules;
  rules.push_back(std::make_unique<MacosSymlinkLint>(link_prefixes));
  rules.push_back(std::make_unique<DangerousRuleLint>());
  rules.push_back(std::make_unique<SymlinkOnDiskLint>());

  std::size_t fixed = 0;
  if (fix) {
    for (const auto& rule : rules) fixed += rule->fix(*policy);
    run_exact_stage(*policy);  // what the clean-up removes is not counted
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
  std::stable_sort(
      findings.begin(), findings.end(),
      [](const LintDiagnostic& a, const LintDiagnostic& b) { return a.severity < b.severity; });
  for (const LintDiagnostic& finding : findings) err << finding.to_string() << "\n";
  if (fixed > 0) err << "Fixed " << fixed << " issues in " << name << "\n";

  const bool has_error = std::any_of(findings.begin(), findings.end(), [](const auto& f) {
    return f.severity == LintSeverity::Error;
  });
  return has_error ? 1 : 0;
}

std::int32_t lint_policy(std::string_view path, bool fix) {
  return lint_policy(path, fix, std::cerr, private_link_prefixes_here());
}

}  // namespace tarn::policy::commands
