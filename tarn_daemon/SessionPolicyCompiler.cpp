#include "SessionPolicyCompiler.h"

#include "session_functions.h"

namespace tarn::daemon {

tl::expected<CompiledSession, std::string> compileSessionAsCaller(const SessionRequest& request) {
  bridge::FfiIdentity owner;
  owner.uid = request.owner.uid;
  owner.gid = request.owner.gid;
  owner.groups.assign(request.owner.groups.begin(), request.owner.groups.end());
  auto result = bridge::create_session(
      request.sessionId, request.policyPath, request.cwd, request.home, request.user,
      request.registry, static_cast<bridge::FfiSandboxMode>(request.mode), std::move(owner));
  if (!result) return tl::unexpected(std::string("unknown error"));
  if (auto error = result->take_error()) return tl::unexpected(std::move(*error));
  auto handle = result->take_handle();
  if (!handle) return tl::unexpected(std::string("unknown error"));
  CompiledSession compiled;
  compiled.session = SessionPolicyRef(std::move(handle));
  compiled.networkPolicyJSON = result->take_network_policy_json();
  compiled.warnings = result->take_warnings();
  return compiled;
}

}  // namespace tarn::daemon
