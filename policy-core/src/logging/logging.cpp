/*
 * Holds one process-wide log destination behind atomics and passes events to it. Installation
 * succeeds once, under a mutex, and stores the level before the pointer; writers then read both
 * without locking. The check in enabled is a cheap filter, while event loads the pointer again and
 * repeats the check against the sink itself.
 */
#include "logging/logging.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarn::policy::logging {
namespace {

// The installed destination lives for the rest of the process, so readers need no lock.
std::atomic<Sink*> g_sink{nullptr};
// One above Error, so no level passes the check before a sink is installed.
std::atomic<int> g_min_level{static_cast<int>(Level::Error) + 1};

// Leaving the owner alive keeps the raw pointer in g_sink valid for events logged while static
// objects are destroyed at exit.
std::shared_ptr<Sink>& owner() {
  static std::shared_ptr<Sink>* keep = new std::shared_ptr<Sink>();  // never destroyed
  return *keep;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

bool set_global_sink(std::shared_ptr<Sink> sink) noexcept {
  static std::mutex install_mutex;
  if (!sink) return false;
  std::lock_guard lock(install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  owner() = std::move(sink);
  g_min_level.store(static_cast<int>(owner()->min_level()), std::memory_order_relaxed);
  // Pairs with the acquire load in event: a thread that sees the pointer also sees the finished
  // sink.
  g_sink.store(owner().get(), std::memory_order_release);
  return true;
}

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed) &&
         g_sink.load(std::memory_order_relaxed) != nullptr;
}

void event(Level level, std::string_view message, std::initializer_list<Field> fields) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || static_cast<int>(level) < static_cast<int>(sink->min_level())) return;
  sink->write(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace tarn::policy::logging
