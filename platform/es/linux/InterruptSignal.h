#pragma once

namespace tarn::platform {

// The signal that interrupts a daemon thread blocked in a call (which then returns EINTR): its
// handler does nothing and is installed once, without SA_RESTART.
int interruptSignal();

}  // namespace tarn::platform
