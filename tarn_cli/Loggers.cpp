#include "Loggers.h"

namespace tarn::cli {
namespace {

// Never destroyed: a connection's queue thread may still log while the program exits, after
// static objects are gone.
const platform::Logger& lasting(const char* subsystem, const char* category) {
  return *new platform::Logger(subsystem, category);
}

}  // namespace

const platform::Logger& cliLog() {
  static const platform::Logger& logger = lasting("xyz.quorlin.tarn-cli", "cli");
  return logger;
}

const platform::Logger& runLog() {
  static const platform::Logger& logger = lasting("xyz.quorlin.tarn.cli", "run");
  return logger;
}

const platform::Logger& observeLog() {
  static const platform::Logger& logger = lasting("xyz.quorlin.tarn.cli", "observe");
  return logger;
}

const platform::Logger& ptyLog() {
  static const platform::Logger& logger = lasting("xyz.quorlin.tarn.cli", "pty");
  return logger;
}

}  // namespace tarn::cli
