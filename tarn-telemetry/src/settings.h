#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::telemetry {

namespace settings {

// The record in ~/.tarn/settings.json. Telemetry is on unless the file says otherwise.
struct Settings {
  bool telemetry_enabled = true;
  std::optional<std::string> telemetry_url;  // replaces the whole default endpoint
  bool operator==(const Settings&) const = default;
};

// Reads the file's text: other keys are ignored; a non-Boolean switch, a URL that is neither a
// string nor null, a repeated key or text that is not one JSON object make it invalid.
tl::expected<Settings, std::string> parse(std::string_view text);

// The written form: indented by two spaces, switch first, no line end after the brace.
tl::expected<std::string, std::string> render(const Settings& settings);

// <home>/.tarn/settings.json; none without a home directory.
std::optional<std::filesystem::path> settings_path();

// The file's settings, or the default record (on, no override) on any failure, logged.
Settings load();

// Replaces the file through settings.tmp (mode 0600) and a rename; false, logged, on failure.
bool save(const Settings& settings);

// The switch as a process sees it: read from the file at most once per five seconds, and a
// value set here answers for the next five seconds without reading the file.
class SwitchCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFreshFor = std::chrono::seconds(5);

  SwitchCache(std::function<bool()> read, std::function<Clock::time_point()> now)
      : read_(std::move(read)), now_(std::move(now)) {}

  bool is_enabled();
  void set(bool enabled);

 private:
  std::function<bool()> read_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;  // guards the two below, and the file read in is_enabled
  bool enabled_ = true;
  std::optional<Clock::time_point> last_read_;
};

// The process's cache (CACHE), over `load` and the steady clock.
bool is_enabled();
// Sets the cache only: the file has been written by someone else.
void set_enabled_cached(bool enabled);

namespace detail {
// stat(2) succeeds.
bool metadata_readable(const std::filesystem::path& path);
}  // namespace detail

}  // namespace settings

// Whether telemetry is on for this process (through the cache).
bool is_enabled();

// Switches telemetry on or off in the user's settings, keeping the endpoint override, and in
// this process's cache. Returns whether the settings were saved: the cache is set either way,
// but a caller that reports the change must not claim a switch that will not last.
bool set_enabled(bool enabled);

}  // namespace tarn::telemetry
