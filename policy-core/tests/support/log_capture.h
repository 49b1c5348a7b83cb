#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace tarn::testing {

// The core's log destination for the test process, installed on first use and kept (the core
// takes one destination per process). Records events of information level and above.
class LogCapture final : public policy::logging::Sink {
 public:
  struct Record {
    policy::logging::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  // Nothing when another destination was installed first.
  static LogCapture* instance() {
    static LogCapture* capture = [] {
      auto sink = std::make_shared<LogCapture>();
      LogCapture* raw = sink.get();
      return policy::logging::set_global_sink(std::move(sink)) ? raw : nullptr;
    }();
    return capture;
  }

  policy::logging::Level min_level() const noexcept override {
    return policy::logging::Level::Info;
  }
  void write(policy::logging::Level level, std::string_view message,
             std::span<const policy::logging::Field> fields) noexcept override {
    Record record{level, std::string(message), {}};
    for (const auto& f : fields) record.fields.emplace(f.name, f.value);
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  // The fields of the last event with this message, if any.
  std::optional<std::map<std::string, std::string>> last(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
      if (r->message == message) return r->fields;
    }
    return std::nullopt;
  }

  // How many events so far have a message that begins with `prefix`.
  std::size_t count_with_prefix(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The message of the last event whose message begins with `prefix`, if any.
  std::optional<std::string> last_with_prefix(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
      if (r->message.starts_with(prefix)) return r->message;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tarn::testing
