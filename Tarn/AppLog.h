#pragma once

// The app's log objects: subsystem "xyz.quorlin.tarn", one category per area.

#include "log/Log.h"

namespace tarn::app {

const platform::Logger& appLog();            // "app" (entry, window, headless installer)
const platform::Logger& notificationsLog();  // "notifications" (the agent link)
const platform::Logger& promptStoreLog();    // "prompt-store"
const platform::Logger& promptsViewLog();    // "prompts-view"
const platform::Logger& setupLog();          // "setup"

}  // namespace tarn::app
