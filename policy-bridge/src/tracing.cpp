#include "tracing.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "log/Log.h"
#include "logging/logging.h"

namespace tarn::bridge {
namespace {

using tarn::policy::logging::Field;
using tarn::policy::logging::Level;

// Formats each event as "message key=value ..." into the unified log.
class UnifiedLogSink final : public tarn::policy::logging::Sink {
 public:
  explicit UnifiedLogSink(Level min_level)
      : logger_("xyz.quorlin.tarn.policy", "core"), min_level_(min_level) {}

  Level min_level() const noexcept override { return min_level_; }

  void write(Level level, std::string_view message,
             std::span<const Field> fields) noexcept override {
    try {
      std::string text(message);
      for (const Field& f : fields) {
        text += ' ';
        text += f.name;
        text += '=';
        // The record is cut to a few KiB anyway; a value of megabytes is not copied first.
        text.append(f.value, 0, std::min(f.value.size(), tarn::platform::kMaxLogMessageBytes + 1));
      }
      logger_.log(to_platform(level), text);
    } catch (...) {
      // A log line is never worth an exception across the interface.
    }
  }

 private:
  static tarn::platform::LogLevel to_platform(Level level) {
    switch (level) {
      case Level::Trace:
      case Level::Debug:
        return tarn::platform::LogLevel::Debug;
      case Level::Info:
        return tarn::platform::LogLevel::Info;
      case Level::Warn:
        return tarn::platform::LogLevel::Default;
      case Level::Error:
        return tarn::platform::LogLevel::Error;
    }
    return tarn::platform::LogLevel::Default;
  }

  tarn::platform::Logger logger_;
  Level min_level_;
};

// Debug and trace events fire on every evaluation, so they are formatted only when asked for
// with TARN_LOG_LEVEL (trace, debug, info, warn, error); the default is info.
Level configured_level() {
  const char* env = std::getenv("TARN_LOG_LEVEL");
  std::string_view v = env ? env : "";
  if (v == "trace") return Level::Trace;
  if (v == "debug") return Level::Debug;
  if (v == "warn") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

std::once_flag TRACING_INIT;

}  // namespace

void init_tracing() noexcept {
  try {
    std::call_once(TRACING_INIT, [] {
      (void)tarn::policy::logging::set_global_sink(
          std::make_shared<UnifiedLogSink>(configured_level()));
      TARN_LOG(Info, "Tarn policy engine tracing initialized");
    });
  } catch (...) {
  }
}

}  // namespace tarn::bridge
