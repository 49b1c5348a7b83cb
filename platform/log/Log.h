#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarn::platform {

// What one record keeps of its message: a value logged whole (a path a caller sent, a file's
// text) could otherwise write megabytes per line.
inline constexpr std::size_t kMaxLogMessageBytes = 4096;

// The message as a record keeps it: whole when short, else its first bytes (cut on a character
// boundary) and how many were left out.
std::string boundedLogMessage(std::string_view message);

// Levels of the unified log, least to most severe.
enum class LogLevel : std::uint8_t { Debug, Info, Default, Error, Fault };

std::string_view logLevelName(LogLevel level) noexcept;

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::Default;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) noexcept = 0;
  // Records below this level are dropped before they are formatted.
  virtual LogLevel minimumLevel() const noexcept { return LogLevel::Debug; }
};

// The level below which the system's destinations drop records: info, or the level that
// TARN_LOG_LEVEL names ("debug", "info", "default", "error", "fault"). Debug lines are written
// for every answer the daemon gives; kept, they fill a disk in an afternoon.
LogLevel configuredLogLevel() noexcept;

// syslog(3): the subsystem is the ident, the category leads the message.
class SyslogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
  LogLevel minimumLevel() const noexcept override { return configuredLogLevel(); }

 private:
  std::mutex mutex_;  // openlog's ident is process-wide
  std::string ident_;
};

// One line per record on standard error.
class StderrSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
  LogLevel minimumLevel() const noexcept override { return configuredLogLevel(); }

 private:
  std::mutex mutex_;
};

// Keeps every record; for tests.
class CapturingSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
  std::vector<LogRecord> records() const;
  bool contains(std::string_view subsystem, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The process's destination: syslog by default, standard error when TARN_LOG_STDERR is set to a
// non-empty value other than "0". Replaceable at any time (tests install a CapturingSink).
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

namespace detail {
// The current sink's minimum level, kept beside it so that a disabled line costs one load.
extern std::atomic<LogLevel> gMinimumLevel;
}  // namespace detail

// Whether a record of this level reaches the current sink.
inline bool logEnabled(LogLevel level) noexcept {
  return level >= detail::gMinimumLevel.load(std::memory_order_relaxed);
}

// A handle for one subsystem and category, cheap to copy.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string_view message) const noexcept;
  void debug(std::string_view m) const noexcept { log(LogLevel::Debug, m); }
  // Formats only when the line is kept: the daemon writes one for every answer.
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const noexcept {
    if (!logEnabled(LogLevel::Debug)) return;
    try {
      log(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
    }
  }
  void info(std::string_view m) const noexcept { log(LogLevel::Info, m); }
  void notice(std::string_view m) const noexcept { log(LogLevel::Default, m); }
  void error(std::string_view m) const noexcept { log(LogLevel::Error, m); }
  void fault(std::string_view m) const noexcept { log(LogLevel::Fault, m); }

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tarn::platform
