#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include <tl/expected.hpp>

struct archive;
struct archive_entry;

namespace tarn::policy {

// Limits on a bundle, which comes from the network: bundles are a policy, a signature and a
// README, so these are far above any real one and far below what could exhaust the machine.
inline constexpr std::size_t kMaxBundleBytes = 8u << 20;     // the compressed bundle
inline constexpr std::size_t kMaxEntryBytes = 8u << 20;      // one unpacked entry
inline constexpr std::size_t kMaxUnpackedBytes = 16u << 20;  // all unpacked entries together
inline constexpr std::size_t kMaxEntries = 64;

// A gzip-compressed tar archive read from memory, one entry at a time. Anything but gzip is
// refused, as are archives with more than kMaxEntries entries, and any entry whose name is not
// canonical (absolute, with an empty, "." or ".." component) or repeats an earlier one: every
// reader of a bundle then sees the same single file under each name.
class BundleArchive {
 public:
  explicit BundleArchive(std::span<const std::uint8_t> bytes);
  ~BundleArchive();
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;

  // Fails with the reader's text when the archive cannot be opened.
  tl::expected<void, std::string> open();

  struct Entry {
    std::string path;  // as stored; invalid UTF-8 replaced
    bool has_path = true;
    bool regular_file = false;
    bool directory = false;
    std::int64_t size = 0;
    archive_entry* raw = nullptr;
  };
  // The next entry, nothing at the end of the archive, or the reader's error text.
  tl::expected<std::optional<Entry>, std::string> next();

  // The current entry's data, refused beyond kMaxEntryBytes or once all entries read so far
  // would exceed kMaxUnpackedBytes.
  tl::expected<std::string, std::string> read_data();

 private:
  std::span<const std::uint8_t> bytes_;
  archive* archive_ = nullptr;
  std::optional<std::string> open_error_;
  std::size_t entries_ = 0;
  std::size_t unpacked_ = 0;
  std::unordered_set<std::string> names_;
};

}  // namespace tarn::policy
