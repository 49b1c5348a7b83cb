/*
 * Renders override enums and rules as text. PolicyOverride::debug_string assembles the whole
 * record, visiting the rule variant with RuleDebug, and the small helpers give optional values and
 * operation sets one common form.
 */
#include "session/override_types.h"

#include <fmt/format.h>

namespace tarn::policy {
namespace {

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", quoted(*s)) : "None";
}

std::string operations_debug(FileOperations ops) {
  // Table order fixes the output order, whatever order the set was built in: write and read
  // together print as "FileOperations(READ | WRITE)". An empty set prints as
  // "FileOperations(0x0)", and a bit without an entry here is left out.
  static constexpr std::pair<std::uint8_t, std::string_view> kFlags[] = {
      {FileOperations::READ, "READ"},
      {FileOperations::WRITE, "WRITE"},
      {FileOperations::CREATE, "CREATE"},
      {FileOperations::DELETE, "DELETE"},
      {FileOperations::RENAME, "RENAME"}};
  std::string out;
  for (auto [bit, name] : kFlags) {
    if ((ops.bits() & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return fmt::format("FileOperations({})", out.empty() ? "0x0" : out);
}

// std::visit needs an overload for each alternative of OverrideRule, so adding one to the variant
// without adding it here does not compile.
struct RuleDebug {
  std::string operator()(const FilesystemOverride& r) const {
    return fmt::format("Filesystem {{ path: {}, operations: {} }}", quoted(r.path),
                       operations_debug(r.operations));
  }
  // Empty ports print as "[]", which stands for every port, and a missing direction prints as
  // None, which stands for both.
  std::string operator()(const NetworkOverride& r) const {
    return fmt::format("Network {{ host: {}, ports: [{}], direction: {} }}", quoted(r.host),
                       fmt::join(r.ports, ", "),
                       r.direction ? fmt::format("Some({})", debug_string(*r.direction)) : "None");
  }
  std::string operator()(const ExecOverride& r) const {
    return fmt::format("Exec {{ path: {}, subcommand: {} }}", quoted(r.path),
                       optional_text(r.subcommand));
  }
  std::string operator()(const IoDeviceOverride& r) const {
    return fmt::format("IoDevice {{ class: {} }}", quoted(r.class_name));
  }
};

}  // namespace

std::string_view to_string(SandboxMode mode) noexcept {
  switch (mode) {
    case SandboxMode::Sandbox:
      return "sandbox";
    case SandboxMode::Observe:
      return "observe";
    case SandboxMode::ObserveOverwrite:
      return "observe+overwrite";
  }
  // Reached only by a value outside the enumerators, such as a bad cast. It sits after the switch
  // rather than in a default case, so compilers can still warn about an enumerator without a case.
  return "sandbox";
}

std::string_view debug_string(RuleLifetime lifetime) noexcept {
  switch (lifetime) {
    case RuleLifetime::Once:
      return "Once";
    case RuleLifetime::Session:
      return "Session";
    case RuleLifetime::Permanent:
      return "Permanent";
  }
  return "Once";
}

// The calls below are namespace-qualified because the member's own name hides the free functions
// called debug_string.
std::string PolicyOverride::debug_string() const {
  return fmt::format("PolicyOverride {{ action: {}, lifetime: {}, rule: {}, reason: {} }}",
                     tarn::policy::debug_string(action), tarn::policy::debug_string(lifetime),
                     std::visit(RuleDebug{}, rule), optional_text(reason));
}

}  // namespace tarn::policy
