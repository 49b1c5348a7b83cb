/*
 * Keeps the user's telemetry switch and endpoint override in a JSON file, and caches the switch so
 * that asking for it seldom touches the disk. `load` and `save` go through `parse` and `render`,
 * which work on text alone. The cache sits on top of `load` and is shared by the whole process
 * under a mutex. `set_enabled` ties the two together: it loads, changes the switch, saves, and
 * then updates the cache.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "json/json_document.h"
#include "logging/logging.h"
#include "serialization/json_writer.h"
#include "signing/file_bytes.h"

namespace tarn::telemetry {
namespace settings {
namespace {

namespace json = policy::json;

}  // namespace

namespace detail {

// This tests that the path resolves, not that the file may be opened: stat needs no read
// permission on the file itself. A file that exists but can't be read therefore gets past here and
// is reported by the read that follows.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace detail

tl::expected<Settings, std::string> parse(std::string_view text) {
  auto document = json::parse_json_document(text);
  if (!document) return tl::unexpected(std::move(document.error().message));
  if (document->kind != json::Node::Kind::Object) {
    return tl::unexpected(std::string("invalid type: expected struct Settings"));
  }
  Settings settings;
  std::set<std::string_view> seen;
  for (const json::Node::Member& member : document->members) {
    // Checked before the key is looked at, so a repeated key is an error even when the key is
    // otherwise ignored.
    if (!seen.insert(member.key).second) {
      return tl::unexpected(fmt::format("duplicate field `{}`", member.key));
    }
    if (member.key == "telemetry_enabled") {
      if (member.value.kind != json::Node::Kind::Bool) {
        return tl::unexpected(
            std::string("invalid type for `telemetry_enabled`: expected a boolean"));
      }
      settings.telemetry_enabled = member.value.boolean;
    } else if (member.key == "telemetry_url") {
      if (member.value.kind == json::Node::Kind::String) {
        settings.telemetry_url = member.value.text;
      } else if (member.value.kind != json::Node::Kind::Null) {
        // Null passes without an error and leaves the override empty, the same as a missing key.
        return tl::unexpected(std::string("invalid type for `telemetry_url`: expected a string"));
      }
    }
  }
  return settings;
}

tl::expected<std::string, std::string> render(const Settings& settings) {
  std::string text = "{\n  \"telemetry_enabled\": ";
  text += settings.telemetry_enabled ? "true" : "false";
  if (settings.telemetry_url) {
    text += ",\n  \"telemetry_url\": ";
    // The URL is escaped as it is appended to `text`. If that fails, the half-built text is
    // dropped and only the error is returned.
    if (auto written = policy::serialization::append_json_string(*settings.telemetry_url, text);
        !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  text += "\n}";
  return text;
}

std::optional<std::filesystem::path> settings_path() {
  auto home = policy::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tarn" / "settings.json";
}

Settings load() {
  const auto path = settings_path();
  if (!path) {
    TARN_LOG(Debug, "telemetry: no home dir, defaulting to enabled");
    return {};
  }
  // No file yet means the user has changed nothing, so the defaults are returned without a log
  // entry.
  if (!detail::metadata_readable(*path)) return {};
  auto text = policy::read_file_bytes(*path);
  if (!text) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to read settings file: {}", text.error()));
    return {};
  }
  auto settings = parse(*text);
  // One bad field discards the whole record: a switch set to false beside a numeric URL loads as
  // the default, which is on.
  if (!settings) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to deserialize settings JSON: {}\n{}",
                               settings.error(), *text));
    return {};
  }
  return *settings;
}

bool save(const Settings& settings) {
  const auto path = settings_path();
  if (!path) {
    TARN_LOG(Warn, "telemetry: cannot resolve settings path");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to create settings dir: {}", ec.message()));
    return false;
  }
  // Rendering comes before any file is written, so a failure here leaves the stored settings as
  // they were.
  auto text = render(settings);
  if (!text) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to serialize settings: {}", text.error()));
    return false;
  }
  std::filesystem::path temp = *path;
  // This turns settings.json into settings.tmp in the same directory, which lets the rename below
  // replace the old file in one step. Until then a failed write leaves the old settings in place.
  temp.replace_extension("tmp");
  if (auto written = policy::write_file_bytes(temp, *text); !written) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to write settings: {}", written.error()));
    return false;
  }
  ::chmod(temp.c_str(), 0600);
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to rename settings file: {}",
                               policy::system_error_text(errno)));
    return false;
  }
  return true;
}

bool SwitchCache::is_enabled() {
  // The lock is held during the file read, so threads that find the value stale wait for one read
  // instead of each starting their own. `read_` must not call back into this cache, because the
  // mutex is not recursive.
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  if (last_read_ && now - *last_read_ < kFreshFor) return enabled_;
  enabled_ = read_();
  // The clock is asked again so that the five seconds count from the end of the read. A read that
  // starts at 10 s and ends at 11 s is good until just before 16 s; at exactly 16 s the file is
  // read again.
  last_read_ = now_();
  return enabled_;
}

void SwitchCache::set(bool enabled) {
  // A call that arrives during a read in `is_enabled` waits for it and then overwrites its result,
  // so an older file value can't replace the one set here.
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  last_read_ = now_();
}

namespace {
// Never destroyed: the sender thread may still ask it while the process exits.
SwitchCache& cache() {
  static SwitchCache* CACHE = new SwitchCache([] { return load().telemetry_enabled; },
                                              [] { return SwitchCache::Clock::now(); });
  return *CACHE;
}
}  // namespace

bool is_enabled() { return cache().is_enabled(); }

void set_enabled_cached(bool enabled) { cache().set(enabled); }

}  // namespace settings

bool is_enabled() { return settings::is_enabled(); }

bool set_enabled(bool enabled) {
  // Loading first carries the endpoint override over into the record that is saved.
  settings::Settings current = settings::load();
  current.telemetry_enabled = enabled;
  const bool saved = settings::save(current);
  // Setting the cache after the save also overrides an old value that another thread may have read
  // from the file in the meantime.
  settings::set_enabled_cached(enabled);
  return saved;
}

}  // namespace tarn::telemetry
