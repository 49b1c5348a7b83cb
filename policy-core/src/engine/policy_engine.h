#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/decision.h"
#include "engine/exec.h"
#include "engine/filesystem.h"
#include "engine/io_device.h"
#include "engine/network.h"
#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy {

// True when some component of `path` is ".tarn" in any ASCII case: what lies inside such a
// directory may be read but never changed.
bool is_tarn_protected_path(std::string_view path) noexcept;

// A policy compiled for fast decisions. Immutable once built: any number of threads may
// evaluate one engine at once without locks. An absent section answers unknown.
class PolicyEngine {
 public:
  // `policy` is merged and its variables are expanded.
  explicit PolicyEngine(const Policy& policy);

  Decision evaluate_filesystem(std::string_view path, FileOperation operation) const;
  // The file rules alone, for a caller that has already applied the `.tarn` protection.
  Decision evaluate_filesystem_rules(std::string_view path, FileOperation operation) const;
  // Whether moving the tree at `from` to `to` takes a path out of a deny rule that names it
  // beneath `from` (see FilesystemTrie::move_escapes_deny).
  std::optional<std::string> move_escapes_deny(std::string_view from, std::string_view to) const;
  Decision evaluate_network(std::string_view host, std::uint16_t port, Direction direction) const;
  // `argv` is the whole vector of the new process, program name first.
  Decision evaluate_exec(std::string_view path, std::span<const std::string_view> argv) const;
  Decision evaluate_exec(std::string_view path, std::span<const std::string> argv) const;
  Decision evaluate_io_device(std::string_view class_name) const;

 private:
  std::optional<FilesystemTrie> filesystem_;
  std::optional<NetworkTrie> network_;
  std::optional<ExecTrie> exec_;
  std::optional<IoDeviceTrie> io_device_;
};

}  // namespace tarn::policy
