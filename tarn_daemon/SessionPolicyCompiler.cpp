/*
 * Copies the caller's ids and groups into the bridge's identity record, creates the session policy
 * under it, and repackages the outcome.
 */
#include "SessionPolicyCompiler.h"

namespace tarn::daemon {

tl::expected<CompiledSession, std::string> compileSessionAsCaller(const SessionRequest& request) {
  bridge::FfiIdentity owner;
  owner.uid = request.owner.uid;
  owner.gid = request.owner.gid;
  owner.groups.assign(request.owner.groups.begin(), request.owner.groups.end());
  // The mode is cast unchecked here; registerSession refuses values outside 0 to 2 before it
  // compiles.
  auto result = SessionPolicy::create(
      request.sessionId, request.policyPath, request.cwd, request.home, request.user,
      request.registry, static_cast<bridge::FfiSandboxMode>(request.mode), std::move(owner));
  if (!result) return tl::unexpected(std::move(result.error().message));
  return CompiledSession{std::move(result->session), std::move(result->networkPolicyJSON),
                         std::move(result->warnings)};
}

}  // namespace tarn::daemon
