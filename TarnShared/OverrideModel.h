#pragma once

// A run-time override as it travels between processes: allow or deny one file path, network
// host, executable or I/O device, once, for the session or permanently. Not the policy core's
// override records (tarn::policy), which the session-policy facade maps these onto.
//
// JSON: {"action":"allow","lifetime":{"session":{}},"rule":{"filesystem":{"_0":{…}}},
//        "timestamp":<seconds since 2001-01-01>,"reason":"…"}; absent optionals are left out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "TarnShared/Date.h"
#include "TarnShared/JSONDecoding.h"

namespace tarn {

// The index of every case is the policy core's number for the same value.
enum class PolicyAction : std::uint8_t { allow = 0, deny = 1 };
enum class FileOperation : std::uint8_t {
  read = 0,
  write = 1,
  create = 2,
  delete_ = 3,  // "delete"; the C++ keyword is taken
  rename = 4
};
enum class NetworkDirection : std::uint8_t { inbound = 0, outbound = 1 };
enum class RuleLifetime : std::uint8_t { once = 0, session = 1, permanent = 2 };

// Texts; construction from a text is an exact, case-sensitive match.
std::string_view rawValue(PolicyAction action) noexcept;
std::string_view rawValue(FileOperation operation) noexcept;
std::string_view rawValue(NetworkDirection direction) noexcept;
std::string_view description(NetworkDirection direction) noexcept;
std::string_view description(RuleLifetime lifetime) noexcept;
std::optional<PolicyAction> policyActionFromRawValue(std::string_view text) noexcept;
std::optional<FileOperation> fileOperationFromRawValue(std::string_view text) noexcept;
std::optional<NetworkDirection> networkDirectionFromRawValue(std::string_view text) noexcept;

struct FilesystemRule {
  std::string path;
  PolicyAction action = PolicyAction::allow;
  std::optional<FileOperation> operation;  // absent: all five operations
  bool operator==(const FilesystemRule&) const = default;
};

struct PathPolicy {
  std::string path;
  PolicyAction action = PolicyAction::allow;
  bool operator==(const PathPolicy&) const = default;
};

// Covers both directions. The byte limits and paths travel but are not applied.
struct NetworkRule {
  std::string host;
  PolicyAction action = PolicyAction::allow;
  std::optional<std::vector<std::uint16_t>> ports;  // absent or empty: every port
  std::optional<std::uint64_t> maxOutboundBytes;
  std::optional<std::uint64_t> maxInboundBytes;
  std::optional<std::vector<PathPolicy>> paths;
  bool operator==(const NetworkRule&) const = default;
};

struct SubcommandPolicy {
  std::optional<PolicyAction> action;
  std::optional<std::vector<std::string>> denyFlags;
  std::optional<std::vector<std::string>> denyOptions;
  bool operator==(const SubcommandPolicy&) const = default;
};

// Of an exec rule the session policy applies the path and one sub-command name.
struct ExecRule {
  std::string path;
  PolicyAction action = PolicyAction::allow;
  std::optional<std::vector<std::string>> denyFlags;
  std::optional<std::vector<std::string>> denyOptions;
  std::optional<std::map<std::string, SubcommandPolicy>> subcommands;
  bool operator==(const ExecRule&) const = default;

  // The rule for an executable and its whole argument vector (program name first): the first
  // argument after the program name that does not start with "-" becomes the only sub-command
  // when it is made of letters, numbers, "-" and "_".
  static ExecRule fromArgs(std::string path, const std::vector<std::string>& args,
                           PolicyAction action);
};

struct IoDeviceRule {
  std::string deviceClass;
  PolicyAction action = PolicyAction::allow;
  bool operator==(const IoDeviceRule&) const = default;
};

// Cases in order: filesystem, network, exec, ioDevice.
using OverrideRule = std::variant<FilesystemRule, NetworkRule, ExecRule, IoDeviceRule>;

struct PolicyOverride {
  PolicyAction action = PolicyAction::allow;  // what the session applies, not the rule's action
  RuleLifetime lifetime = RuleLifetime::once;
  OverrideRule rule;
  Date timestamp;
  std::optional<std::string> reason;
  bool operator==(const PolicyOverride&) const = default;
};

// "filesystem(path: /x, action: allow, operation: read)", for log lines.
std::string describe(const OverrideRule& rule);

nlohmann::ordered_json toJSON(const PolicyOverride& override_);
std::string encodePolicyOverride(const PolicyOverride& override_);
Decoded<PolicyOverride> decodePolicyOverride(std::string_view json);

}  // namespace tarn
