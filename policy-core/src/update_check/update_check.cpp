/*
 * Tells whether a newer version is known, and keeps that knowledge in a small JSON file under the
 * home directory. The two halves meet only in that file: check_for_update reads it without using
 * the network, while refresh_cache fetches the manifest, takes its version and rewrites the file.
 * Failures are logged and not returned to the caller. render_cache and parse_cache must agree on
 * the two fields, and the time written by format_checked_at must pass is_rfc3339_date_time, or the
 * next check discards the cache.
 */
#include "update_check/update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "json/json_document.h"
#include "logging/logging.h"
#include "registry_client/http_client.h"
#include "serialization/json_writer.h"
#include "signing/file_bytes.h"

#ifndef TARN_UPDATE_MANIFEST_URL
#error "TARN_UPDATE_MANIFEST_URL is set by the build"
#endif

namespace tarn::policy::update_check {
namespace {

constexpr std::chrono::seconds kRequestTimeout{10};

// The bounds test comes first, so a caller may ask about positions past the end and simply gets
// false.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Relies on digits() having accepted the same range; it checks neither the bounds nor the
// characters.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// The object's members by key; a key given twice is refused.
tl::expected<std::map<std::string, const json::Node*>, std::string> members_of(
    const json::Node& node, std::string_view record) {
  if (node.kind != json::Node::Kind::Object) {
    return tl::unexpected(fmt::format("invalid type: expected struct {}", record));
  }
  // Holds pointers into `node`, so the parsed document must outlive this map.
  std::map<std::string, const json::Node*> members;
  for (const json::Node::Member& m : node.members) {
    // emplace keeps the first entry and reports false for a repeated key.
    if (!members.emplace(m.key, &m.value).second) {
      return tl::unexpected(fmt::format("duplicate field `{}`", m.key));
    }
  }
  return members;
}

// Returns a copy of the text, which stays valid after the document is gone.
tl::expected<std::string, std::string> required_string(
    const std::map<std::string, const json::Node*>& members, const std::string& key) {
  auto found = members.find(key);
  if (found == members.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
  if (found->second->kind != json::Node::Kind::String) {
    return tl::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  }
  return found->second->text;
}

// Compares dot-separated identifiers as pre-releases are compared, but an empty text ranks
// lowest: a version without build metadata comes first.
int compare_build(std::string_view a, std::string_view b) {
  // With equal texts handled here, at most one of the two can be empty in the tests below.
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  return semver::compare_prerelease(a, b);
}

}  // namespace

// The first 19 characters have fixed positions; an optional fraction and a required offset follow.
// The test for 20 characters, the length of "2024-05-01T10:20:30Z", guards the direct indexing
// after it, while digits() checks its own bounds.
bool is_rfc3339_date_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' ||
      !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) {
    return false;
  }
  const int month = number(t, 5, 2);
  const int day = number(t, 8, 2);
  // Second 60 is allowed because RFC 3339 permits leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || number(t, 11, 2) > 23 ||
      number(t, 14, 2) > 59 || number(t, 17, 2) > 60) {
    return false;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A dot needs at least one digit after it; there is no upper limit on their number.
    if (at == start) return false;
  }
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) return at + 1 == t.size();
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    // A numeric offset takes exactly six characters, such as +05:30, and must end the text.
    return at + 6 == t.size() && digits(t, at + 1, 2) && t[at + 3] == ':' && digits(t, at + 4, 2) &&
           number(t, at + 1, 2) <= 23 && number(t, at + 4, 2) <= 59;
  }
  return false;
}

std::string format_checked_at(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - seconds).count();
  // duration_cast rounds toward zero, so a time 0.25 s before 1970 arrives as 0 s and -250,000,000
  // ns. Borrowing a second makes it -1 s and 750,000,000 ns, printed as 23:59:59.750.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Uses three, six or nine digits, whichever is the shortest that loses nothing: 120,000,000 ns
  // gives .120, 1,500,000 ns gives .001500 and 1,500 ns gives .000001500. A zero fraction writes
  // no dot.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "Z";
}

// The first difference decides, and the parts compare as numbers, so 1.10.0 ranks above 1.9.3.
// Build metadata comes last, so versions that differ only there are not equal. Rely on the sign of
// the result, not its size.
int compare_versions(const semver::Version& a, const semver::Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (int c = semver::compare_prerelease(a.pre, b.pre); c != 0) return c < 0 ? -1 : 1;
  return compare_build(a.build, b.build);
}

// Looks up just two keys, so extra members are ignored. Both must be present as strings before the
// form of either is checked, and the first problem found is the one reported.
tl::expected<LatestVersionCache, std::string> parse_cache(std::string_view text) {
  auto document = json::parse_json_document(text);
  if (!document) return tl::unexpected(std::move(document.error().message));
  auto members = members_of(*document, "LatestVersionCache");
  if (!members) return tl::unexpected(std::move(members.error()));
  auto version_text = required_string(*members, "version");
  if (!version_text) return tl::unexpected(std::move(version_text.error()));
  auto checked_at = required_string(*members, "checked_at");
  if (!checked_at) return tl::unexpected(std::move(checked_at.error()));
  auto version = semver::parse_version(*version_text);
  if (!version) return tl::unexpected(std::move(version.error()));
  if (!is_rfc3339_date_time(*checked_at)) {
    return tl::unexpected(fmt::format("invalid date-time `{}` for `checked_at`", *checked_at));
  }
  return LatestVersionCache{std::move(*version), std::move(*checked_at)};
}

// Writes the layout by hand. The literals hold no quotes around the values, so append_json_string
// has to supply them.
tl::expected<std::string, std::string> render_cache(const LatestVersionCache& cache) {
  std::string text = "{\n  \"version\": ";
  if (auto r = serialization::append_json_string(cache.version.to_string(), text); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  text += ",\n  \"checked_at\": ";
  if (auto r = serialization::append_json_string(cache.checked_at, text); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  text += "\n}";
  return text;
}

// Only builds the path; neither the file nor its directory need exist.
std::optional<std::filesystem::path> cache_path() {
  auto home = home_dir();
  if (!home) {
    TARN_LOG(Error, "update_check: cannot find cache path");
    return std::nullopt;
  }
  return *home / ".tarn" / "latest_version.json";
}

// Gives a text only when the cached version ranks above the current one, so nullopt means either
// up to date or unknown. The age of checked_at plays no part in the decision.
std::optional<std::string> check_for_update(std::string_view current_version) {
  auto current = semver::parse_version(current_version);
  if (!current) {
    TARN_LOG(Error, fmt::format("update_check: cannot parse current version: {}", current.error()));
    return std::nullopt;
  }
  if (auto path = cache_path()) {
    struct stat st {};
    // Having no file is normal before the first refresh, so it is logged at Debug and kept apart
    // from read errors. Any stat failure takes this branch.
    if (::stat(path->c_str(), &st) != 0) {
      TARN_LOG(Debug, "update check: no version cache file yet");
    } else if (auto text = read_file_bytes(*path); !text) {
      TARN_LOG(Error, fmt::format("update_check: failed to read cache: {}", text.error()));
    } else if (auto cache = parse_cache(*text); !cache) {
      TARN_LOG(Error, fmt::format("update_check: failed to parse cache JSON: {}", cache.error()));
    } else if (compare_versions(cache->version, *current) <= 0) {
      TARN_LOG(Debug, "update_check: user is on latest version");
      return std::nullopt;
    } else {
      const std::string newer = cache->version.to_string();
      TARN_LOG(Debug, fmt::format("update_check: new cached version: {}", newer));
      return newer;
    }
  }
  // Reached when there is no home directory, or when the cache is absent, unreadable or malformed.
  TARN_LOG(Debug, "update_check: no cached version");
  return std::nullopt;
}

std::string_view manifest_url() { return TARN_UPDATE_MANIFEST_URL; }

void refresh_cache() { refresh_cache_from(manifest_url()); }

// Each failing step logs and returns. The cache file itself is replaced only by the last step, so
// a failed refresh leaves the previous one in place.
void refresh_cache_from(std::string_view url) {
  TARN_LOG(Debug, "update_check: refreshing cache");
  const auto path = cache_path();
  if (!path) {
    TARN_LOG(Error, "update_check: cannot resolve cache path (no home dir)");
    return;
  }

  auto client = http_client_builder().timeout(kRequestTimeout).build();
  if (!client) {
    TARN_LOG(Error, fmt::format("update_check: failed to fetch {}: {}", url, client.error()));
    return;
  }
  auto response = client->get(std::string(url));
  if (!response) {
    TARN_LOG(Error, fmt::format("update_check: failed to fetch {}: {}", url, response.error()));
    return;
  }
  // Tested before parsing, so the body of an error response is not taken for a manifest.
  if (!is_success(response->status)) {
    TARN_LOG(Error, fmt::format("update_check: server returned error: HTTP status {} for url ({})",
                                status_text(response->status), url));
    return;
  }

  // Declared outside the block because the document, and the pointers into it held by members, end
  // with the block.
  std::string version_text;
  {
    auto document = json::parse_json_document(response->body);
    if (!document) {
      TARN_LOG(Error, fmt::format("update_check: failed to parse response JSON: {}",
                                  document.error().message));
      return;
    }
    auto members = members_of(*document, "LatestRelease");
    // Both arms have the same type, so the one test below handles a malformed object as well as a
    // missing or non-string version.
    auto version = members ? required_string(*members, "version")
                           : tl::expected<std::string, std::string>(tl::unexpect, members.error());
    if (!version) {
      TARN_LOG(Error,
               fmt::format("update_check: failed to parse response JSON: {}", version.error()));
      return;
    }
    version_text = std::move(*version);
  }
  // Parsed before anything is written, so a manifest with a bad version cannot replace a good
  // cache.
  auto version = semver::parse_version(version_text);
  if (!version) {
    TARN_LOG(Error, fmt::format("update_check: invalid semver in response '{}': {}", version_text,
                                version.error()));
    return;
  }

  const LatestVersionCache cache{*version, format_checked_at(std::chrono::system_clock::now())};
  auto text = render_cache(cache);
  if (!text) {
    TARN_LOG(Error, fmt::format("update_check: failed to serialize cache: {}", text.error()));
    return;
  }
  if (path->has_parent_path()) {
    std::error_code ec;
    // An existing directory is not an error here, and the error_code overload reports failures
    // without throwing.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
      TARN_LOG(Error, fmt::format("update_check: failed to create cache dir {}: {}",
                                  path->parent_path().string(), ec.message()));
      return;
    }
  }
  std::filesystem::path temp = *path;
  // Gives latest_version.tmp in the same directory, which keeps the rename within one directory.
  // The rename swaps the whole file in at once, so a reader sees the old or the new cache and not
  // a partly written one.
  temp.replace_extension("tmp");
  if (auto written = write_file_bytes(temp, *text); !written) {
    TARN_LOG(Error, fmt::format("update_check: failed to write tmp file {}: {}", temp.string(),
                                written.error()));
    return;
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    TARN_LOG(Error, fmt::format("update_check: failed to rename {} -> {}: {}", temp.string(),
                                path->string(), system_error_text(errno)));
    return;
  }
  TARN_LOG(Debug, fmt::format("update_check: cache refreshed (version {})", version->to_string()));
}

}  // namespace tarn::policy::update_check
