#pragma once

#include "log/Log.h"

namespace tarn::platform {

// The transport's own log lines: subsystem "xyz.quorlin.tarn", category "xpc".
const Logger& xpcLog();

}  // namespace tarn::platform
