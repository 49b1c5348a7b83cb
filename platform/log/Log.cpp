/*
 * Carries records from Logger::log() to one process-wide sink. A logger first compares the level
 * with a cached minimum, then takes the current sink under a mutex, bounds the message and writes
 * it. The sink is made from the environment on first use; setLogSink() replaces it and refreshes
 * the cached minimum under the same mutex.
 */
#include "log/Log.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::platform {
namespace {

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return LOG_DEBUG;
    case LogLevel::Info:
      return LOG_INFO;
    case LogLevel::Default:
      return LOG_NOTICE;
    case LogLevel::Error:
      return LOG_ERR;
    case LogLevel::Fault:
      return LOG_CRIT;
  }
  // Reached only by a value outside the enumeration, which is treated like Default.
  return LOG_NOTICE;
}

LogLevel levelFromEnvironment() noexcept {
  const char* env = std::getenv("TARN_LOG_LEVEL");
  if (env == nullptr) return LogLevel::Info;
  if (std::strcmp(env, "trace") == 0) return LogLevel::Debug;  // the core's finer level
  for (LogLevel level :
       {LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error, LogLevel::Fault}) {
    // The match is exact and case-sensitive; an unknown name ends in Info, as an unset variable
    // does.
    if (logLevelName(level) == env) return level;
  }
  return LogLevel::Info;
}

std::shared_ptr<LogSink> defaultSink() {
  const char* env = std::getenv("TARN_LOG_STDERR");
  if (env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0) {
    return std::make_shared<StderrSink>();
  }
  return std::make_shared<SyslogSink>();
}

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

// The caller must hold sinkMutex(), since the reference is to the shared pointer that setLogSink()
// overwrites. The first call also publishes the default sink's level.
std::shared_ptr<LogSink>& currentSink() {
  static auto* sink = [] {
    auto* s = new std::shared_ptr<LogSink>(defaultSink());  // lives until exit
    detail::gMinimumLevel.store((*s)->minimumLevel(), std::memory_order_relaxed);
    return s;
  }();
  return *sink;
}

}  // namespace

namespace detail {
// Starting at Debug lets the first record through whatever its level, and that record makes log()
// create the sink.
std::atomic<LogLevel> gMinimumLevel{LogLevel::Debug};
}  // namespace detail

LogLevel configuredLogLevel() noexcept {
  // Read once: later changes to the environment have no effect.
  static const LogLevel level = levelFromEnvironment();
  return level;
}

// levelFromEnvironment() accepts these same names, and StderrSink prints data() as a C string, so
// each must stay a NUL-terminated literal.
std::string_view logLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Default:
      return "default";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fault:
      return "fault";
  }
  return "default";
}

void SyslogSink::write(const LogRecord& record) noexcept {
  std::lock_guard lock(mutex_);
  if (ident_ != record.subsystem) {
    ident_ = record.subsystem;  // openlog keeps the pointer: ident_ must outlive the call
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  }
  ::syslog(syslogPriority(record.level), "[%s] %s", record.category.c_str(),
           record.message.c_str());
}

void StderrSink::write(const LogRecord& record) noexcept {
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s [%s] %s: %s\n", record.subsystem.c_str(), record.category.c_str(),
               logLevelName(record.level).data(), record.message.c_str());
}

void CapturingSink::write(const LogRecord& record) noexcept {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk it while other threads go on writing.
  return records_;
}

bool CapturingSink::contains(std::string_view subsystem, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    // The subsystem must match whole, the message only in part.
    if (r.subsystem == subsystem && r.message.find(message) != std::string::npos) return true;
  }
  return false;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = sink ? std::move(sink) : defaultSink();
  // Stored before the mutex is released, so that concurrent replacements cannot leave one sink
  // with another's level.
  detail::gMinimumLevel.store(currentSink()->minimumLevel(), std::memory_order_relaxed);
}

// The returned copy keeps a sink alive through a write even if it is replaced meanwhile.
std::shared_ptr<LogSink> logSink() {
  std::lock_guard lock(sinkMutex());
  return currentSink();
}

std::string boundedLogMessage(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  // Steps back over UTF-8 continuation bytes. With 4095 one-byte letters, a two-byte letter and
  // "tail" (4101 bytes), byte 4096 is the second half of the letter, so the cut moves to 4095 and
  // 6 bytes are reported.
  std::size_t cut = kMaxLogMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} more bytes)", message.substr(0, cut), message.size() - cut);
}

void Logger::log(LogLevel level, std::string_view message) const noexcept {
  if (!logEnabled(level)) return;
  try {
    auto sink = logSink();
    // The first record of the process finds the level before the sink has set it.
    if (level < sink->minimumLevel()) return;
    sink->write(LogRecord{subsystem_, category_, level, boundedLogMessage(message)});
  } catch (...) {
    // Logging never takes a caller down.
  }
}

}  // namespace tarn::platform
