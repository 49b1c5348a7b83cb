#include "XPCService.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "xpc/Base64.h"

namespace tarn::daemon {

namespace {

using nlohmann::json;

std::optional<std::string> text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Some(nullopt) for null, Some(text) for a string, nullopt otherwise.
std::optional<std::optional<std::string>> optionalText(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::nullopt;
}

template <typename Int>
std::optional<Int> integer(const json& v) {
  if (v.is_number_unsigned()) {
    const auto value = v.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(value);
  }
  if (v.is_number_integer()) {
    const auto value = v.get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return std::nullopt;
    }
    return static_cast<Int>(value);
  }
  return std::nullopt;
}

void invalid(ServedCall& call, const std::string& selector) {
  call.fail("Invalid arguments for " + selector);
}

}  // namespace

void dispatchDaemonCall(TarnDaemonService& service,
                        const std::shared_ptr<ClientConnection>& connection,
                        const std::string& selector, ServedCall& call) {
  const json& a = call.args();
  const auto count = [&](std::size_t n) { return a.is_array() && a.size() == n; };
  const auto replyBool = [&](bool value) { call.reply(json::array({value})); };

  if (selector == "pingWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.ping(replyBool);
  }
  if (selector ==
      "registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:"
      "sandboxMode:withReply:") {
    if (!count(8)) return invalid(call, selector);
    const auto id = text(a[0]);
    const auto policy = optionalText(a[1]);
    const auto cwd = text(a[2]);
    const auto home = text(a[3]);
    const auto user = text(a[4]);
    const auto registry = text(a[5]);
    const auto rootPid = integer<std::int32_t>(a[6]);
    const auto mode = integer<std::int64_t>(a[7]);
    if (!id || !policy || !cwd || !home || !user || !registry || !rootPid || !mode) {
      return invalid(call, selector);
    }
    return service.registerSession(
        connection, *id, *policy, *cwd, *home, *user, *registry, *rootPid, *mode,
        [&](bool ok, std::optional<std::string> error) {
          call.reply(json::array({ok, error ? json(*error) : json(nullptr)}));
        });
  }
  if (selector == "deregisterSessionWithSessionId:withReply:") {
    const auto id = count(1) ? text(a[0]) : std::nullopt;
    if (!id) return invalid(call, selector);
    return service.deregisterSession(connection, *id, replyBool);
  }
  if (selector == "getTrackedProcessesWithSessionId:withReply:") {
    const auto id = count(1) ? text(a[0]) : std::nullopt;
    if (!id) return invalid(call, selector);
    return service.getTrackedProcesses(connection, *id, [&](std::optional<std::string> data) {
      call.reply(json::array({data ? json(encodeBase64(*data)) : json(nullptr)}));
    });
  }
  if (selector == "getStatusWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.getStatus([&](std::int32_t result, std::string version, std::string build) {
      call.reply(json::array({result, std::move(version), std::move(build)}));
    });
  }
  if (selector == "getNetworkExtensionBuildNumberWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.getNetworkExtensionBuildNumber([&](std::optional<std::string> build) {
      call.reply(json::array({build ? json(*build) : json(nullptr)}));
    });
  }
  if (selector == "pingNetworkExtensionWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.pingNetworkExtension(replyBool);
  }
  if (selector == "getMonitoredPIDsWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.getMonitoredPIDs(
        [&](std::vector<std::int32_t> pids) { call.reply(json::array({json(pids)})); });
  }
  if (selector == "shutdownWithReply:") {
    if (!count(0)) return invalid(call, selector);
    return service.shutdown(connection, replyBool);
  }
  const auto testReply = [&](std::int64_t decision, std::optional<std::string> text) {
    call.reply(json::array({decision, text ? json(*text) : json(nullptr)}));
  };
  if (selector == "addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:") {
    if (!count(3)) return invalid(call, selector);
    const auto id = text(a[0]);
    const auto path = text(a[1]);
    const auto data = text(a[2]);
    const auto bytes = data ? platform::decodeBase64(*data) : std::nullopt;
    if (!id || !path || !bytes) return invalid(call, selector);
    return service.addPolicyOverride(
        connection, *id, *path, std::string(bytes->begin(), bytes->end()),
        [&](bool ok, std::optional<std::string> error) {
          call.reply(json::array({ok, error ? json(*error) : json(nullptr)}));
        });
  }
  if (selector == "testFileWithCwd:policy:action:path:promptOnUnknown:withReply:") {
    if (!count(5)) return invalid(call, selector);
    const auto cwd = text(a[0]);
    const auto policy = optionalText(a[1]);
    const auto action = integer<std::int64_t>(a[2]);
    const auto path = text(a[3]);
    if (!cwd || !policy || !action || !path || !a[4].is_boolean()) return invalid(call, selector);
    return service.testFile(connection, *cwd, *policy, *action, *path, a[4].get<bool>(), testReply);
  }
  if (selector ==
      "testNetworkWithCwd:policy:host:port:direction:transport:promptOnUnknown:withReply:") {
    if (!count(7)) return invalid(call, selector);
    const auto cwd = text(a[0]);
    const auto policy = optionalText(a[1]);
    const auto host = text(a[2]);
    const auto port = integer<std::uint16_t>(a[3]);
    const auto direction = integer<std::int64_t>(a[4]);
    const auto transport = integer<std::int64_t>(a[5]);
    if (!cwd || !policy || !host || !port || !direction || !transport || !a[6].is_boolean()) {
      return invalid(call, selector);
    }
    return service.testNetwork(connection, *cwd, *policy, *host, *port, *direction, *transport,
                               a[6].get<bool>(), testReply);
  }
  if (selector == "testExecWithCwd:policy:command:args:promptOnUnknown:withReply:") {
    if (!count(5)) return invalid(call, selector);
    const auto cwd = text(a[0]);
    const auto policy = optionalText(a[1]);
    const auto command = text(a[2]);
    if (!cwd || !policy || !command || !a[3].is_array() || !a[4].is_boolean()) {
      return invalid(call, selector);
    }
    std::vector<std::string> args;
    for (const json& arg : a[3]) {
      if (!arg.is_string()) return invalid(call, selector);
      args.push_back(arg.get<std::string>());
    }
    return service.testExec(connection, *cwd, *policy, *command, args, a[4].get<bool>(), testReply);
  }
  if (selector == "testEnvironmentWithCwd:policy:variable:promptOnUnknown:withReply:" ||
      selector == "testIoDeviceWithCwd:policy:userClientClass:promptOnUnknown:withReply:") {
    if (!count(4)) return invalid(call, selector);
    const auto cwd = text(a[0]);
    const auto policy = optionalText(a[1]);
    const auto name = text(a[2]);
    if (!cwd || !policy || !name || !a[3].is_boolean()) return invalid(call, selector);
    if (selector.starts_with("testEnvironment")) {
      return service.testEnvironment(connection, *cwd, *policy, *name, a[3].get<bool>(), testReply);
    }
    return service.testIoDevice(connection, *cwd, *policy, *name, a[3].get<bool>(), testReply);
  }
  call.fail("Unknown selector " + selector);
}

}  // namespace tarn::daemon
