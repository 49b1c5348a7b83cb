/*
 * Hands out one logger per area of the app, under a shared subsystem string. Each is a
 * function-local static, built once on the first call even with threads racing, and returned by
 * reference thereafter.
 */
#include "AppLog.h"

namespace tarn::app {
namespace {
constexpr const char* kSubsystem = "xyz.quorlin.tarn";
}

const platform::Logger& appLog() {
  static const platform::Logger log(kSubsystem, "app");
  return log;
}
const platform::Logger& notificationsLog() {
  static const platform::Logger log(kSubsystem, "notifications");
  return log;
}
const platform::Logger& promptStoreLog() {
  static const platform::Logger log(kSubsystem, "prompt-store");
  return log;
}
const platform::Logger& promptsViewLog() {
  static const platform::Logger log(kSubsystem, "prompts-view");
  return log;
}
const platform::Logger& setupLog() {
  static const platform::Logger log(kSubsystem, "setup");
  return log;
}

}  // namespace tarn::app
