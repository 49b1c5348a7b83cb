#pragma once

#include "log/Log.h"

namespace tarn::cli {

// The program's loggers, each made once on first use.
const platform::Logger& cliLog();  // xyz.quorlin.tarn-cli "cli": daemon client, callbacks, agent
const platform::Logger& runLog();  // xyz.quorlin.tarn.cli "run"
const platform::Logger& observeLog();  // xyz.quorlin.tarn.cli "observe"
const platform::Logger& ptyLog();      // xyz.quorlin.tarn.cli "pty"

}  // namespace tarn::cli
