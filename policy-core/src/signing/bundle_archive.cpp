/*
 * Walks a gzip-compressed tar through libarchive, handing out one checked entry header at a time
 * and the entry's data on request. Call open once, then next until it returns an empty optional;
 * read_data belongs between two next calls, as it reads the entry the last one reached. The entry
 * count, the names and the unpacked total build up in the object, so one object serves one
 * archive.
 */
#include "signing/bundle_archive.h"

#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "text/utf8_lossy.h"

namespace tarn::policy {
namespace {

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// Why an entry's name is refused, or nothing. A directory may end in one '/', as tar writes it.
std::optional<std::string> name_problem(std::string_view path, bool directory) {
  const auto shown = [&] { return unicode::utf8_lossy(path); };
  if (path.starts_with('/')) return fmt::format("absolute path '{}'", shown());
  std::string_view rest = path;
  if (directory && rest.ends_with('/')) rest.remove_suffix(1);
  bool leaves = false;
  bool odd = rest.empty();
  std::size_t start = 0;
  // All parts are looked at before a verdict, so that ".." wins over an odd part met earlier:
  // "a//../b" is reported as leaving the bundle. The bound is <= so that the empty part after a
  // trailing '/' is seen; directory "a//" loses one slash above and is still refused.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") leaves = true;
    if (part.empty() || part == ".") odd = true;
    start = end + 1;
  }
  if (leaves) return fmt::format("path '{}' leaves the bundle", shown());
  if (odd) return fmt::format("non-canonical path '{}'", shown());
  return std::nullopt;
}

}  // namespace

// Keeps a view, not a copy: the caller's bytes must outlive the object, because libarchive reads
// them during next and read_data.
BundleArchive::BundleArchive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

BundleArchive::~BundleArchive() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

// An error from here means that no reader could be allocated; unreadable bytes still give success
// and show up in next.
tl::expected<void, std::string> BundleArchive::open() {
  archive_ = archive_read_new();
  if (archive_ == nullptr) return tl::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(archive_);
  archive_read_support_format_tar(archive_);
  // Bytes that are neither gzip nor tar are refused while opening; like any other damage they
  // are reported when the first entry is read.
  if (archive_read_open_memory(archive_, bytes_.data(), bytes_.size()) != ARCHIVE_OK) {
    open_error_ = archive_text(archive_);
  }
  return {};
}

tl::expected<std::optional<BundleArchive::Entry>, std::string> BundleArchive::next() {
  if (open_error_) return tl::unexpected(*open_error_);
  archive_entry* raw = nullptr;
  const int status = archive_read_next_header(archive_, &raw);
  if (status == ARCHIVE_EOF) {
    // An empty plain tar never reaches the filter check below, so it is refused here.
    if (entries_ == 0 && archive_filter_code(archive_, 0) != ARCHIVE_FILTER_GZIP) {
      return tl::unexpected(std::string("invalid gzip header"));
    }
    return std::optional<Entry>();
  }
  // ARCHIVE_WARN itself passes, since libarchive still delivers an entry with it.
  if (status < ARCHIVE_WARN) return tl::unexpected(archive_text(archive_));
  // Only the gzip layer is accepted: a plain tar is not a bundle.
  if (archive_filter_code(archive_, 0) != ARCHIVE_FILTER_GZIP) {
    return tl::unexpected(std::string("invalid gzip header"));
  }
  // Counted before the comparison: entry 64 passes, entry 65 is refused.
  if (++entries_ > kMaxEntries) {
    return tl::unexpected(fmt::format("more than {} entries", kMaxEntries));
  }
  Entry entry;
  // libarchive owns raw and reuses it for the next header, so it must not be used after the
  // following next call.
  entry.raw = raw;
  const char* path = archive_entry_pathname(raw);
  entry.has_path = path != nullptr;
  if (path != nullptr) {
    // Judged on the raw bytes: two names that differ only in invalid UTF-8 are not one name.
    if (auto problem = name_problem(path, archive_entry_filetype(raw) == AE_IFDIR)) {
      return tl::unexpected(std::move(*problem));
    }
    // Without the slash, directory "a/" and file "a" count as the same name.
    std::string_view key(path);
    if (key.ends_with('/')) key.remove_suffix(1);
    if (!names_.emplace(key).second) {
      return tl::unexpected(fmt::format("repeated entry '{}'", unicode::utf8_lossy(path)));
    }
    entry.path = unicode::utf8_lossy(path);
  }
  entry.regular_file = archive_entry_filetype(raw) == AE_IFREG &&
                       archive_entry_hardlink(raw) == nullptr &&
                       archive_entry_symlink(raw) == nullptr;
  entry.directory = archive_entry_filetype(raw) == AE_IFDIR;
  entry.size = archive_entry_size_is_set(raw) ? archive_entry_size(raw) : 0;
  return std::optional<Entry>(std::move(entry));
}

tl::expected<std::string, std::string> BundleArchive::read_data() {
  std::string data;
  char buffer[16384];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive_, buffer, sizeof buffer);
    if (n < 0) return tl::unexpected(archive_text(archive_));
    if (n == 0) break;
    // Both limits are tested before the append and on the bytes really unpacked, not on the size
    // the header claims.
    if (data.size() + static_cast<std::size_t>(n) > kMaxEntryBytes) {
      return tl::unexpected(fmt::format("entry larger than {} bytes", kMaxEntryBytes));
    }
    // unpacked_ covers finished entries and data the current one: two entries of 8 MiB just fit,
    // and one more byte in a third is refused.
    if (unpacked_ + data.size() + static_cast<std::size_t>(n) > kMaxUnpackedBytes) {
      return tl::unexpected(fmt::format("bundle unpacks to more than {} bytes", kMaxUnpackedBytes));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  unpacked_ += data.size();
  return data;
}

}  // namespace tarn::policy
