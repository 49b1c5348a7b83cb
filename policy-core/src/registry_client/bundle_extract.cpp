/*
 * Unpacks a bundle into a hidden temporary directory beside its final place and renames it once
 * all entries are written, so an entry that fails midway leaves an older copy untouched.
 * extract_bundle manages the directories, unpack walks the archive, safe_components vets each path
 * and write_entry creates the file. Signatures are not checked here; download_bundle does that
 * before it returns the bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "registry_client/bundle.h"
#include "signing/bundle_archive.h"
#include "signing/file_bytes.h"

namespace tarn::policy {
namespace {

// The entry's path as components below the extraction directory, or the reason it is refused.
tl::expected<std::vector<std::string>, std::string> safe_components(std::string_view path) {
  if (path.starts_with('/')) return tl::unexpected(fmt::format("absolute path '{}'", path));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A ".." is refused even in "a/../b", which would stay inside. Empty and "." parts are merely
    // dropped, so "a//./b" becomes a, b.
    if (part == "..") return tl::unexpected(fmt::format("path '{}' leaves the bundle", path));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // "", "." and "./" leave no component, and write_entry needs a last one as its file name.
  if (parts.empty()) return tl::unexpected(fmt::format("empty path '{}'", path));
  return parts;
}

// Creates the directories of `parts` below `root` (never through a link: the tree is ours and
// holds no links) and writes the file with fresh, default permissions.
tl::expected<void, std::string> write_entry(const std::filesystem::path& root,
                                            const std::vector<std::string>& parts,
                                            std::string_view data) {
  std::filesystem::path dir = root;
  // The last part is the file itself, so for a/b/c.yaml the loop makes a and a/b.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir /= parts[i];
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return tl::unexpected(system_error_text(errno));
    }
    struct stat st {};
    // mkdir also reports EEXIST for a file or a link of that name; lstat lets only a real
    // directory pass.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return tl::unexpected(fmt::format("'{}' is not a directory", dir.string()));
    }
  }
  const std::filesystem::path file = dir / parts.back();
  // O_TRUNC makes a repeated entry replace the earlier one, and O_NOFOLLOW makes the open fail
  // when the file name is a link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(system_error_text(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the write's error is saved first.
      const int error = errno;
      ::close(fd);
      return tl::unexpected(system_error_text(error));
    }
    // write may take only part of the data; the next round continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) return tl::unexpected(system_error_text(errno));
  return {};
}

tl::expected<void, std::string> unpack(std::span<const std::uint8_t> bundle,
                                       const std::filesystem::path& into) {
  BundleArchive archive(bundle);
  if (auto opened = archive.open(); !opened) return opened;
  for (;;) {
    auto entry = archive.next();
    if (!entry) return tl::unexpected(entry.error());
    // An empty optional marks the end of the archive.
    if (!*entry) return {};
    const BundleArchive::Entry& e = **entry;
    if (!e.has_path) return tl::unexpected(std::string("entry without a path"));
    auto parts = safe_components(e.path);
    if (!parts) return tl::unexpected(parts.error());
    // A directory entry has had its path checked by now, but a directory without files does not
    // appear in the result.
    if (e.directory) continue;  // made as the files need them
    if (!e.regular_file) {
      return tl::unexpected(fmt::format("entry '{}' is not a regular file", e.path));
    }
    auto data = archive.read_data();
    if (!data) return tl::unexpected(fmt::format("entry '{}': {}", e.path, data.error()));
    if (auto written = write_entry(into, *parts, *data); !written) {
      return tl::unexpected(fmt::format("entry '{}': {}", e.path, written.error()));
    }
  }
}

}  // namespace

tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                               const std::filesystem::path& src_dir,
                                               std::string_view name, std::string_view version) {
  const std::string file_name = store_file_name(name, version);
  const std::filesystem::path target = src_dir / file_name;
  const std::filesystem::path temp = src_dir / ("." + file_name + ".tmp");
  std::error_code ec;
  // An interrupted run may have left this directory behind. If it cannot be removed, the mkdir
  // below fails and reports it.
  std::filesystem::remove_all(temp, ec);

  std::filesystem::create_directories(src_dir, ec);
  // Plain mkdir fails on an existing directory, so unpacking starts in an empty one.
  if (!ec && ::mkdir(temp.c_str(), 0755) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    return tl::unexpected(
        fmt::format("Failed to create extraction directory '{}': {}", temp.string(), ec.message()));
  }
  if (auto unpacked = unpack(bundle, temp); !unpacked) {
    std::filesystem::remove_all(temp, ec);
    return tl::unexpected("Failed to extract bundle: " + unpacked.error());
  }
  // rename cannot replace a directory that has content, so the old copy goes first, once the new
  // one is complete. If the target is a link, only the link is removed.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    std::filesystem::remove_all(target, ec);
    if (ec) {
      return tl::unexpected(fmt::format("Failed to remove old extraction directory '{}': {}",
                                        target.string(), ec.message()));
    }
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    // Cleanup gets its own error code so that the rename's error survives for the message.
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
    return tl::unexpected("Failed to finalize extracted bundle: " + ec.message());
  }
  return {};
}

}  // namespace tarn::policy
