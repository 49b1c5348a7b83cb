#include "Loggers.h"

namespace tarn::cli {

const platform::Logger& cliLog() {
  static const platform::Logger logger("xyz.quorlin.tarn-cli", "cli");
  return logger;
}

const platform::Logger& runLog() {
  static const platform::Logger logger("xyz.quorlin.tarn.cli", "run");
  return logger;
}

const platform::Logger& observeLog() {
  static const platform::Logger logger("xyz.quorlin.tarn.cli", "observe");
  return logger;
}

const platform::Logger& ptyLog() {
  static const platform::Logger logger("xyz.quorlin.tarn.cli", "pty");
  return logger;
}

}  // namespace tarn::cli
