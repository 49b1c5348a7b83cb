#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarn::policy::logging {

// The structured logging facade of the policy core. Nothing is logged until a process installs a
// destination (the flat call interface does, once); until then every event is dropped cheaply.

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view to_string(Level level) noexcept;

struct Field {
  std::string_view name;
  std::string value;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level that the sink wants; events below it are not even formatted.
  virtual Level min_level() const noexcept = 0;
  virtual void write(Level level, std::string_view message,
                     std::span<const Field> fields) noexcept = 0;
};

// Installs the process-wide destination; false when one is installed already (the first stays).
bool set_global_sink(std::shared_ptr<Sink> sink) noexcept;

// Whether an event of this level would reach a destination. TARN_LOG checks it first.
bool enabled(Level level) noexcept;

void event(Level level, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

}  // namespace tarn::policy::logging

// Logging with fields built only when the level is enabled: the arguments are not evaluated
// otherwise, which keeps hot paths free of allocations.
#define TARN_LOG(level, ...)                                                              \
  do {                                                                                    \
    if (::tarn::policy::logging::enabled(::tarn::policy::logging::Level::level))          \
      ::tarn::policy::logging::event(::tarn::policy::logging::Level::level, __VA_ARGS__); \
  } while (0)
