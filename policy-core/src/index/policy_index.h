#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy {

// One version of a policy in the store's index.
struct VersionEntry {
  std::unordered_map<std::string, std::string> dependencies;  // name -> requirement text
  bool yanked = false;
  std::optional<std::string> checksum;
  std::optional<std::string> published_at;
  bool operator==(const VersionEntry&) const = default;
};

// The registry's description of a policy, from which an index entry can be made.
struct RegistryVersionInfo {
  std::string version;
  std::optional<std::string> checksum;
  std::optional<std::string> published_at;
  std::optional<std::unordered_map<std::string, std::string>> dependencies;
  bool yanked = false;
};
struct RegistryPolicyResponse {
  std::string name;
  std::optional<std::string> description;
  std::vector<RegistryVersionInfo> versions;
};

struct PolicyIndexEntry {
  std::string name;
  std::optional<std::string> description;
  std::unordered_map<std::string, VersionEntry> versions;  // version text -> entry
  std::optional<std::string> last_updated;

  static PolicyIndexEntry from_registry_response(const RegistryPolicyResponse& response);
  bool operator==(const PolicyIndexEntry&) const = default;
};

// The per-user record of the registry policies fetched to this machine: index.json in the
// policy store. A plain value without synchronisation; holders that share one guard it.
struct PolicyIndex {
  std::uint32_t version = 1;
  std::unordered_map<std::string, PolicyIndexEntry> policies;
  std::optional<std::string> last_sync;  // RFC 3339

  // ~/.tarn/policies/index.json; nothing without a home directory.
  static std::optional<std::filesystem::path> default_path();

  // Never fails: a missing file is an empty index; an unreadable or malformed one is logged as
  // a warning and read as empty.
  static PolicyIndex load(const std::filesystem::path& path);
  // Writes the whole index as pretty JSON through a temporary file of its own and one rename.
  // A file at `path` that does not read as an index is first kept aside as
  // "index.json.malformed-<n>".
  tl::expected<void, std::string> save(const std::filesystem::path& path) const;

  // The JSON text that `save` writes.
  std::string to_json() const;
  // Reads the JSON text; the reader's error text on failure.
  static tl::expected<PolicyIndex, std::string> from_json(std::string_view text);

  const PolicyIndexEntry* get(std::string_view name) const;
  PolicyIndexEntry* get_mut(std::string_view name);
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  void insert(PolicyIndexEntry entry);
  // True when an entry of that name existed; it is replaced whole.
  bool upsert_policy(PolicyIndexEntry entry);
  // True when that version was recorded already; its entry is replaced.
  bool upsert_version(std::string_view name, std::string_view version, VersionEntry entry);

  // Whether the last sync lies more than `max_age` in the past (or is unknown or unreadable).
  bool needs_sync(std::chrono::nanoseconds max_age) const;
  void mark_synced();

  bool operator==(const PolicyIndex&) const = default;
};

// An instant as whole seconds and a fraction, so that any four-digit year fits.
struct Rfc3339Instant {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};  // 0 to 999999999
};
// An RFC 3339 date-time with an offset, as an instant; nothing when it does not read.
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text);
// The instant in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits, as few as it needs.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace tarn::policy
