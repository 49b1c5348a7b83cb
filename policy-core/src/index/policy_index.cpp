/*
 * Keeps the policy store's index as a value in memory and moves it to and from a JSON file.
 * Loading runs the bytes through from_json, where nested readers walk the parsed tree from index
 * to policy to version. Saving goes the other way: nested ObjectWriters append to one shared
 * string, and the result replaces the file after a malformed predecessor has been linked to
 * another name. Lookups and upserts touch only the maps in memory, so a change lasts only once
 * save is called. The RFC 3339 functions turn last_sync into an instant and back, which needs_sync
 * uses to measure its age.
 */
#include "index/policy_index.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "json/record_reader.h"
#include "logging/logging.h"
#include "serialization/json_writer.h"
#include "serialization/utf8.h"
#include "signing/file_bytes.h"

namespace tarn::policy {
namespace {

using json::Node;

// The position of a key here is its slot in the array `m` of the matching reader: in read_index,
// m[0] is "version" and m[2] is "last_sync". Reordering or inserting a key means renumbering the
// reader too.
constexpr std::array<std::string_view, 3> kIndexKeys = {"version", "policies", "last_sync"};
constexpr std::array<std::string_view, 4> kEntryKeys = {"name", "description", "versions",
                                                        "last_updated"};
constexpr std::array<std::string_view, 4> kVersionKeys = {"dependencies", "yanked", "checksum",
                                                          "published_at"};

// A null slot in `m` stands for an absent member, whose field in `out` keeps its default, so an
// entry without "yanked" counts as not yanked. Reading stops at the first member that fails, and
// `out` may then be partly filled.
bool read_version_entry(json::RecordReader& r, const Node& n, VersionEntry& out) {
  std::array<const Node*, kVersionKeys.size()> m{};
  if (!r.members(n, "VersionEntry", kVersionKeys, m)) return false;
  if (m[0] != nullptr && !r.read(*m[0], out.dependencies)) return false;
  if (m[1] != nullptr && !r.read(*m[1], out.yanked)) return false;
  return r.read_optional(m[2], out.checksum) && r.read_optional(m[3], out.published_at);
}

// The name is the one required member and is checked last, so a bad description, version or date
// is reported before a missing name. The name is not compared with the key under which read_index
// files the entry.
bool read_entry(json::RecordReader& r, const Node& n, PolicyIndexEntry& out) {
  std::array<const Node*, kEntryKeys.size()> m{};
  if (!r.members(n, "PolicyIndexEntry", kEntryKeys, m)) return false;
  if (!r.read_optional(m[1], out.description)) return false;
  if (m[2] != nullptr) {
    if (m[2]->kind != Node::Kind::Object) return r.invalid_type(*m[2], "a map");
    for (const Node::Member& member : m[2]->members) {
      VersionEntry entry;
      if (!read_version_entry(r, member.value, entry)) return false;
      // If the same version text occurs twice in the object, the later member replaces the earlier
      // one.
      out.versions.insert_or_assign(member.key, std::move(entry));
    }
  }
  if (!r.read_optional(m[3], out.last_updated)) return false;
  return r.require(n, m[0], "name") && r.read(*m[0], out.name);
}

bool read_index(json::RecordReader& r, const Node& n, PolicyIndex& out) {
  std::array<const Node*, kIndexKeys.size()> m{};
  if (!r.members(n, "PolicyIndex", kIndexKeys, m)) return false;
  if (m[0] != nullptr && !r.read(*m[0], out.version)) return false;
  if (m[1] != nullptr) {
    if (m[1]->kind != Node::Kind::Object) return r.invalid_type(*m[1], "a map");
    for (const Node::Member& member : m[1]->members) {
      PolicyIndexEntry entry;
      if (!read_entry(r, member.value, entry)) return false;
      out.policies.insert_or_assign(member.key, std::move(entry));
    }
  }
  return r.read_optional(m[2], out.last_sync);
}

// A pretty JSON object written member by member: two spaces per level, ": " after keys.
class ObjectWriter {
 public:
  // All nested writers append to the same string, so a child must be closed before its parent
  // writes another key. Members are indented by depth + 1 levels and the closing brace by depth:
  // at depth 1 that is four spaces and two.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

  // The opening brace waits for the first key, which lets close() write a bare "{}" for an object
  // that never got one. The caller must write exactly one value after each key.
  void key(std::string_view name) {
    out_ += first_ ? "{\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
    string(name);
    out_ += ": ";
  }
  void string(std::string_view text) {
    // Index texts come from valid UTF-8 documents; anything else is written lossily.
    if (!serialization::append_json_string(text, out_)) out_ += "\"\"";
  }
  void close() {
    if (first_) {
      out_ += "{}";
      return;
    }
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_ += '}';
  }
  std::string& out() { return out_; }
  int depth() const { return depth_; }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// Called right after the parent's key(), as the map is that key's value. The map is unordered, so
// equal indexes may be written with their members in a different order.
void write_string_map(ObjectWriter& parent,
                      const std::unordered_map<std::string, std::string>& map) {
  ObjectWriter w(parent.out(), parent.depth() + 1);
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.close();
}

void write_version_entry(ObjectWriter& parent, const VersionEntry& e) {
  ObjectWriter w(parent.out(), parent.depth() + 1);
  // An empty map is left out and reads back as an empty map, so nothing is lost.
  if (!e.dependencies.empty()) {
    w.key("dependencies");
    write_string_map(w, e.dependencies);
  }
  w.key("yanked");
  w.out() += e.yanked ? "true" : "false";
  if (e.checksum) {
    w.key("checksum");
    w.string(*e.checksum);
  }
  if (e.published_at) {
    w.key("published_at");
    w.string(*e.published_at);
  }
  w.close();
}

void write_entry(ObjectWriter& parent, const PolicyIndexEntry& e) {
  ObjectWriter w(parent.out(), parent.depth() + 1);
  w.key("name");
  w.string(e.name);
  if (e.description) {
    w.key("description");
    w.string(*e.description);
  }
  if (!e.versions.empty()) {
    w.key("versions");
    ObjectWriter versions(w.out(), w.depth() + 1);
    for (const auto& [version, entry] : e.versions) {
      versions.key(version);
      write_version_entry(versions, entry);
    }
    versions.close();
  }
  if (e.last_updated) {
    w.key("last_updated");
    w.string(*e.last_updated);
  }
  w.close();
}

// Moves a file that does not read as an index out of the way, so that a save does not destroy
// what may be the only record of a hand-edited or damaged index.
void keep_aside_if_malformed(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return;  // nothing there, or nothing we could read either way
  if (PolicyIndex::from_json(*bytes)) return;
  // An existing name moves the search on to the next number, while another error ends it, since a
  // different suffix would not help. The link leaves the original name in place for the write that
  // follows.
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path aside = path;
    aside += fmt::format(".malformed-{}", n);
    // link() never replaces an existing name, so an earlier kept copy survives.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      TARN_LOG(Warn, "Kept malformed policy index aside",
               {{"path", path.string()}, {"kept_as", aside.string()}});
      return;
    }
    if (errno != EEXIST) break;
  }
  TARN_LOG(Warn, "Could not keep malformed policy index aside", {{"path", path.string()}});
}

// Reads exactly `count` decimal digits, with no sign or space allowed. A range that runs past the
// end gives nothing, so callers may pass positions they have not checked.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Absent dependencies become an empty map, so the entry no longer tells "not stated" from "none".
// If a version is listed twice the later one wins, and last_updated stays unset.
PolicyIndexEntry PolicyIndexEntry::from_registry_response(const RegistryPolicyResponse& response) {
  PolicyIndexEntry entry;
  entry.name = response.name;
  entry.description = response.description;
  for (const RegistryVersionInfo& info : response.versions) {
    VersionEntry v;
    if (info.dependencies) v.dependencies = *info.dependencies;
    v.yanked = info.yanked;
    v.checksum = info.checksum;
    v.published_at = info.published_at;
    entry.versions.insert_or_assign(info.version, std::move(v));
  }
  return entry;
}

std::optional<std::filesystem::path> PolicyIndex::default_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".tarn" / "policies" / "index.json";
}

tl::expected<PolicyIndex, std::string> PolicyIndex::from_json(std::string_view text) {
  json::RecordReader reader(text);
  auto root = reader.parse();
  PolicyIndex index;
  // The root is only used once parsing has succeeded, and a partly filled index is dropped on
  // failure rather than returned.
  if (!root || !read_index(reader, *root, index)) return tl::unexpected(reader.error());
  return index;
}

PolicyIndex PolicyIndex::load(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) return {};
    TARN_LOG(Warn,
             fmt::format("Failed to open policy index at {}: {}", path.string(), bytes.error()));
    return {};
  }
  if (!serialization::is_valid_utf8(*bytes)) {
    TARN_LOG(Warn, fmt::format("Failed to read policy index at {}: stream did not contain valid "
                               "UTF-8",
                               path.string()));
    return {};
  }
  auto index = from_json(*bytes);
  // The malformed file stays untouched here. Its contents are put aside only when an index is next
  // saved to the same path.
  if (!index) {
    TARN_LOG(Warn, fmt::format("Failed to parse policy index at {}: {}. Using empty index.",
                               path.string(), index.error()));
    return {};
  }
  return std::move(*index);
}

std::string PolicyIndex::to_json() const {
  std::string out;
  ObjectWriter w(out, 0);
  w.key("version");
  out += std::to_string(version);
  w.key("policies");
  // Depth 1, because this object is the value of a member of the root at depth 0. "policies" is
  // written even when empty, as "{}".
  ObjectWriter policies_writer(out, 1);
  for (const auto& [name, entry] : policies) {
    policies_writer.key(name);
    write_entry(policies_writer, entry);
  }
  policies_writer.close();
  if (last_sync) {
    w.key("last_sync");
    w.string(*last_sync);
  }
  w.close();
  return out;
}

tl::expected<void, std::string> PolicyIndex::save(const std::filesystem::path& path) const {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "index.json" has an empty parent and is refused; "./index.json" is
  // accepted.
  if (parent.empty()) return tl::unexpected(std::string("path has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return tl::unexpected(ec.message());
  // Must come before the write, which replaces the file under this name.
  keep_aside_if_malformed(path);
  return atomic_write_file(path, to_json());
}

// The pointer survives the insertion of other policies, since a rehash does not move the elements
// of an unordered_map. Replacing the entry of the same name changes what it points to.
const PolicyIndexEntry* PolicyIndex::get(std::string_view name) const {
  auto it = policies.find(std::string(name));
  return it == policies.end() ? nullptr : &it->second;
}

// Changing the name through this pointer does not move the entry to another key in the map.
PolicyIndexEntry* PolicyIndex::get_mut(std::string_view name) {
  auto it = policies.find(std::string(name));
  return it == policies.end() ? nullptr : &it->second;
}

void PolicyIndex::insert(PolicyIndexEntry entry) {
  // Copied, not moved, because the text is needed both as the key and inside the stored entry.
  std::string name = entry.name;
  policies.insert_or_assign(std::move(name), std::move(entry));
}

bool PolicyIndex::upsert_policy(PolicyIndexEntry entry) {
  // Asked before the insert, after which the answer would be true for every name.
  const bool existed = contains(entry.name);
  insert(std::move(entry));
  return existed;
}

bool PolicyIndex::upsert_version(std::string_view name, std::string_view version,
                                 VersionEntry entry) {
  // An unknown policy gets a new entry holding just its name and this version; a known one keeps
  // its description and other versions. The result speaks of the version, so a new version of a
  // known policy gives false.
  auto [it, inserted] = policies.try_emplace(std::string(name));
  if (inserted) it->second.name = std::string(name);
  auto [v, added] = it->second.versions.insert_or_assign(std::string(version), std::move(entry));
  return !added;
}

bool PolicyIndex::needs_sync(std::chrono::nanoseconds max_age) const {
  if (!last_sync) return true;
  auto synced = parse_rfc3339(*last_sync);
  if (!synced) return true;
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const auto now_seconds = floor<seconds>(now);
  // Seconds first, then nanoseconds, without leaving the 64-bit range for any year.
  std::int64_t elapsed_s = (now_seconds - synced->seconds).count();
  // With now at 10.2 s and the sync at 8.7 s, the parts are 2 s and -500,000,000 ns; borrowing a
  // second makes them 1 s and 500,000,000 ns. A max_age of 1.5 s splits the same way, and equal
  // ages do not call for a sync.
  std::int64_t elapsed_ns = (now - now_seconds).count() - synced->fraction.count();
  if (elapsed_ns < 0) {
    elapsed_ns += 1'000'000'000;
    --elapsed_s;
  }
  // Rounding down keeps the remainder between 0 and 999,999,999 ns, as with the elapsed time, so
  // comparing seconds first and nanoseconds second is enough.
  const auto max_s = floor<seconds>(max_age);
  const std::int64_t max_ns = (max_age - max_s).count();
  if (elapsed_s != max_s.count()) return elapsed_s > max_s.count();
  return elapsed_ns > max_ns;
}

// Changes only the value in memory; save must follow for the time to reach the disk.
void PolicyIndex::mark_synced() {
  last_sync = format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Getting past this check proves the text has at least 19 characters, so the separators below
  // can be indexed directly.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                           std::chrono::day(*day)};
  // ok() turns down dates that do not exist, such as 30 February. Second 60 is let through for
  // leap seconds, in whichever minute it appears.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t value = 0;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut off, not rounded.
      // A shorter one is scaled up afterwards: ".5" becomes 500,000,000 ns.
      if (count < 9) {
        value = value * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; count < 9; ++count) value *= 10;
    fraction = nanoseconds(value);
  }
  // The offset is mandatory: a date-time that ends after its seconds or fraction is refused.
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted from the local time at the end: 12:00:00+05:30 gives 330 minutes
    // and so 06:30:00 UTC, while -05:30 gives 17:30:00.
    offset = hours(*oh) + minutes(*om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // A leap second reads as the last second of its minute plus one.
  return Rfc3339Instant{sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) - offset,
                        fraction};
}

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Rounds towards the past, so an instant before 1970 still has a time of day that is not
  // negative.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> time(t - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  const std::int64_t ns = time.subseconds().count();
  if (ns != 0) {
    // The zero padding keeps the place value: 250,000 ns is written as ".000250", and 1,500 ns
    // needs all nine digits, ".000001500". No digit is lost, so parse_rfc3339 gets the same
    // instant back.
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out + "+00:00";
}

}  // namespace tarn::policy
