#pragma once

#include <cstdint>
#include <vector>

namespace tarn::bridge {

// Enumerations that cross the interface as plain integers, one to one with the core's own.
enum class FfiDecision : std::uint8_t { Allow = 0, Deny = 1, Unknown = 2 };
enum class FfiSandboxMode : std::uint8_t { Sandbox = 0, Observe = 1, ObserveOverwrite = 2 };
enum class FfiRuleLifetime : std::uint8_t { Once = 0, Session = 1, Permanent = 2 };
enum class FfiFileOperation : std::uint8_t {
  Read = 0,
  Write = 1,
  Create = 2,
  Delete = 3,
  Rename = 4
};
enum class FfiAction : std::uint8_t { Allow = 0, Deny = 1 };
enum class FfiDirection : std::uint8_t { Inbound = 0, Outbound = 1 };

// The owner of a session: the user, group and supplementary groups whose rights the core uses
// for every file of the session (policy, dependencies, store, write-back).
struct FfiIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

struct EvalResult {
  FfiDecision decision = FfiDecision::Unknown;
  bool observed = false;  // allowed only because of an observe mode
  bool operator==(const EvalResult&) const = default;
};

}  // namespace tarn::bridge
