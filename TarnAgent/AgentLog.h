#pragma once

#include "log/Log.h"

namespace tarn::agent {

// The agent's log: subsystem "xyz.quorlin.tarn.agent", one logger per category.
const platform::Logger& mainLog();
const platform::Logger& notificationsLog();
const platform::Logger& xpcLog();
const platform::Logger& promptStoreLog();
const platform::Logger& daemonClientLog();

}  // namespace tarn::agent
