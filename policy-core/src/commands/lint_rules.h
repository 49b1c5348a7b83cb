#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy::commands {

enum class LintSeverity : std::uint8_t { Error = 0, Warning = 1, Info = 2 };

std::string_view to_string(LintSeverity severity) noexcept;

// One finding: "{severity}: {section} rule {index}: {message}", or without the rule part.
struct LintDiagnostic {
  PolicySection section = PolicySection::Files;
  std::optional<std::size_t> rule_index;  // the rule's position in its section as linted
  LintSeverity severity = LintSeverity::Error;
  std::string message;

  std::string to_string() const;
  bool operator==(const LintDiagnostic&) const = default;
};

class LintRule {
 public:
  virtual ~LintRule() = default;
  virtual std::vector<LintDiagnostic> check(const Policy& policy) const = 0;
  // Repairs what the rule can in place; returns the number of changes.
  virtual std::size_t fix(Policy&) const { return 0; }
};

// The system directories that are symbolic links into "/private" where the event source reports
// resolved paths: "/tmp", "/var" and "/etc", in that order.
const std::vector<std::string>& macos_link_prefixes();

// The prefixes of the list above that are such links on this machine (all three on macOS, none
// on an ordinary Linux system, where a rule on "/tmp/x" matches as written).
std::vector<std::string> private_link_prefixes_here();

// "/private" + path for the first prefix P that the path equals or continues with "/";
// nothing otherwise ("/tmpfiles" gives nothing).
std::optional<std::string> macos_symlink_resolved(std::string_view path,
                                                  const std::vector<std::string>& prefixes);
std::optional<std::string> macos_symlink_resolved(std::string_view path);

// For a path that is itself a symbolic link (the final component is not followed): its fully
// resolved canonical path. Nothing for anything else, or when the link dangles.
std::optional<std::string> check_symlink(std::string_view path);

// Flags file and exec rules on a linked system directory, which never match the resolved
// paths that events carry; the fix rewrites them under "/private".
class MacosSymlinkLint final : public LintRule {
 public:
  explicit MacosSymlinkLint(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  std::vector<LintDiagnostic> check(const Policy& policy) const override;
  std::size_t fix(Policy& policy) const override;

 private:
  std::vector<std::string> prefixes_;
};

// Flags catch-all rules.
class DangerousRuleLint final : public LintRule {
 public:
  std::vector<LintDiagnostic> check(const Policy& policy) const override;
};

// Flags file and exec rules whose path is a symbolic link on disk; the fix rewrites absolute
// paths to their canonical form.
class SymlinkOnDiskLint final : public LintRule {
 public:
  std::vector<LintDiagnostic> check(const Policy& policy) const override;
  std::size_t fix(Policy& policy) const override;
};

}  // namespace tarn::policy::commands
