#pragma once

namespace tarn::platform {

// The policy texts, records and audit log number signals as the original platform does; the
// event source translates Linux numbers before they reach the daemon. Linux signals without a
// counterpart (SIGSTKFLT, SIGPWR, the real-time signals) keep their Linux number plus 100, so
// they never collide with a translated one.
int toPolicySignal(int linuxSignal) noexcept;

}  // namespace tarn::platform
