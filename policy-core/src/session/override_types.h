#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "types/enums.h"

namespace tarn::policy {

enum class SandboxMode : std::uint8_t { Sandbox = 0, Observe = 1, ObserveOverwrite = 2 };

// "sandbox", "observe", "observe+overwrite"
std::string_view to_string(SandboxMode mode) noexcept;

enum class RuleLifetime : std::uint8_t { Once = 0, Session = 1, Permanent = 2 };

// "Once", "Session", "Permanent"
std::string_view debug_string(RuleLifetime lifetime) noexcept;

// The rule of a run-time override. Texts match byte for byte: nothing is lower-cased.
struct FilesystemOverride {
  std::string path;  // a path pattern
  FileOperations operations;
  bool operator==(const FilesystemOverride&) const = default;
};
struct NetworkOverride {
  std::string host;                    // a host name or host pattern
  std::vector<std::uint16_t> ports;    // empty: every port
  std::optional<Direction> direction;  // none: both
  bool operator==(const NetworkOverride&) const = default;
};
struct ExecOverride {
  std::string path;
  std::optional<std::string> subcommand;
  bool operator==(const ExecOverride&) const = default;
};
struct IoDeviceOverride {
  std::string class_name;
  bool operator==(const IoDeviceOverride&) const = default;
};
using OverrideRule =
    std::variant<FilesystemOverride, NetworkOverride, ExecOverride, IoDeviceOverride>;

struct PolicyOverride {
  Action action = Action::Allow;
  RuleLifetime lifetime = RuleLifetime::Once;
  OverrideRule rule;
  std::optional<std::string> reason;  // "observed" for a learned rule

  // "PolicyOverride { action: Allow, lifetime: Permanent, rule: Filesystem { ... }, reason: ... }"
  std::string debug_string() const;
  bool operator==(const PolicyOverride&) const = default;
};

// The identity of the acting process, for the audit record of an evaluation.
struct AuditContext {
  std::int32_t pid = 0;
  std::string_view process_path;
};
struct SignalAuditContext {
  std::int32_t pid = 0;
  std::string_view process_path;
  std::int32_t target_pid = 0;
  std::int32_t signal = 0;
};

}  // namespace tarn::policy
