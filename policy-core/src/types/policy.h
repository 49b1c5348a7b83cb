#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "types/enums.h"
#include "types/host_pattern.h"

namespace tarn::policy {

// The ports of a network rule: every port, or a list in file order (repeats kept).
// A list is never empty: `from_vec` turns an empty list into all ports.
class Ports {
 public:
  Ports() = default;  // all ports
  static Ports all() { return Ports(); }
  static Ports from_vec(std::vector<std::uint16_t> ports) {
    Ports p;
    if (!ports.empty()) p.list_ = std::move(ports);
    return p;
  }

  bool is_all() const noexcept { return !list_.has_value(); }
  // The list of a List value; empty for All.
  const std::vector<std::uint16_t>& list() const noexcept {
    static const std::vector<std::uint16_t> kEmpty;
    return list_ ? *list_ : kEmpty;
  }
  // No set for All (any port); the distinct ports for List.
  std::optional<std::unordered_set<std::uint16_t>> to_hashset() const {
    if (!list_) return std::nullopt;
    return std::unordered_set<std::uint16_t>(list_->begin(), list_->end());
  }

  bool operator==(const Ports&) const = default;

 private:
  std::optional<std::vector<std::uint16_t>> list_;
};

// One condition on the arguments of an executed program.
struct ArgAny {
  bool operator==(const ArgAny&) const = default;
};
struct ArgAnyFlag {
  bool operator==(const ArgAnyFlag&) const = default;
};
struct ArgAnyOption {
  bool operator==(const ArgAnyOption&) const = default;
};
struct ArgAnyPositional {
  bool operator==(const ArgAnyPositional&) const = default;
};
struct ArgFlag {
  std::string flag;
  bool operator==(const ArgFlag&) const = default;
};
struct ArgOption {
  std::string option;
  std::optional<std::string> value;
  bool operator==(const ArgOption&) const = default;
};
struct ArgPositional {
  std::string positional;
  std::optional<std::uint64_t> index;
  bool operator==(const ArgPositional&) const = default;
};
using ArgSelector = std::variant<ArgAny, ArgAnyFlag, ArgAnyOption, ArgAnyPositional, ArgFlag,
                                 ArgOption, ArgPositional>;

struct FilesystemRule {
  std::string path;
  Action action = Action::Allow;
  FileOperations operations = FileOperations::all();
  std::optional<std::int32_t> precedence;
  bool operator==(const FilesystemRule&) const = default;
};

struct NetworkRule {
  HostPattern host;
  std::optional<Transport> transports;
  Ports ports;
  std::optional<Direction> direction;  // none: both directions
  Action action = Action::Allow;
  std::optional<std::int32_t> precedence;
  bool operator==(const NetworkRule&) const = default;
};

struct ExecRule {
  std::string path;
  std::optional<std::string> subcommand;
  std::optional<std::vector<ArgSelector>> args;
  Action action = Action::Allow;
  std::optional<std::int32_t> precedence;
  bool operator==(const ExecRule&) const = default;
};

struct IoDeviceRule {
  std::string class_name;  // the `class` key
  Action action = Action::Allow;
  std::optional<std::int32_t> precedence;
  bool operator==(const IoDeviceRule&) const = default;
};

// `allow: all`, or a list of variable names or name patterns (possibly empty).
struct EnvironmentAllowAll {
  bool operator==(const EnvironmentAllowAll&) const = default;
};
using EnvironmentAllow = std::variant<EnvironmentAllowAll, std::vector<std::string>>;

struct EnvironmentRules {
  std::optional<EnvironmentAllow> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<std::unordered_map<std::string, std::string>> set;
  bool operator==(const EnvironmentRules&) const = default;
};

struct FilesystemPolicy {
  std::vector<FilesystemRule> rules;
  bool operator==(const FilesystemPolicy&) const = default;
};
struct NetworkPolicy {
  std::vector<NetworkRule> rules;
  bool operator==(const NetworkPolicy&) const = default;
};
struct ExecPolicy {
  std::vector<ExecRule> rules;
  bool operator==(const ExecPolicy&) const = default;
};
struct EnvironmentPolicy {
  EnvironmentRules rules;
  bool operator==(const EnvironmentPolicy&) const = default;
};
struct IoDevicePolicy {
  std::vector<IoDeviceRule> rules;
  bool operator==(const IoDevicePolicy&) const = default;
};

// A published policy from the default registry, by version requirement.
struct VersionDep {
  std::string version;
  bool operator==(const VersionDep&) const = default;
};
// A published policy, optionally from another registry.
struct RegistryDep {
  std::string version;
  std::optional<std::string> registry;
  bool operator==(const RegistryDep&) const = default;
};
// A policy file on disk.
struct LocalDep {
  std::string path;
  bool operator==(const LocalDep&) const = default;
};
using Dependency = std::variant<VersionDep, RegistryDep, LocalDep>;

// Dependency name to dependency, iterated in ascending byte order of the names.
class Dependencies {
 public:
  using Map = std::map<std::string, Dependency>;

  Dependencies() = default;
  explicit Dependencies(Map entries) : entries_(std::move(entries)) {}

  const Map& entries() const noexcept { return entries_; }
  Map& entries() noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

  // (name, path) of every local entry, in name order.
  std::vector<std::pair<std::string, std::string>> local_deps() const;
  // Name to requirement text of every Version or Registry entry.
  std::unordered_map<std::string, std::string> registry_deps() const;
  // True when some local entry's path equals `path` byte for byte.
  bool has_local_path(std::string_view path) const;

  bool operator==(const Dependencies&) const = default;

 private:
  Map entries_;
};

struct PublishMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<std::string> authors;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  bool operator==(const PublishMetadata&) const = default;
};

// The policy document. An absent section differs from a present, empty one.
struct Policy {
  std::uint32_t schema_version = 1;
  std::optional<PublishMetadata> publish;
  std::optional<Dependencies> dependencies;
  std::optional<FilesystemPolicy> files;
  std::optional<NetworkPolicy> network;
  std::optional<ExecPolicy> exec;
  std::optional<EnvironmentPolicy> environment;
  std::optional<IoDevicePolicy> io_devices;
  bool operator==(const Policy&) const = default;
};

}  // namespace tarn::policy
