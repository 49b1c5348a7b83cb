#include "SessionPolicyCompiler.h"

#include "session_functions.h"

namespace tarn::daemon {

tl::expected<CompiledSession, std::string> compileSessionAsCaller(const SessionRequest& request) {
  std::unique_ptr<bridge::SessionPolicyResult> result;
  const auto ran = runWithFileSystemIdentity(request.owner, [&] {
    result = bridge::create_session(request.sessionId, request.policyPath, request.cwd,
                                    request.home, request.user, request.registry,
                                    static_cast<bridge::FfiSandboxMode>(request.mode));
  });
  if (!ran) return tl::unexpected(ran.error());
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
