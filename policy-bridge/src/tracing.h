#pragma once

namespace tarn::bridge {

// Connects the policy core's logging facade to the unified log (subsystem
// "xyz.quorlin.tarn.policy", category "core"), once per process.
void init_tracing() noexcept;

}  // namespace tarn::bridge
