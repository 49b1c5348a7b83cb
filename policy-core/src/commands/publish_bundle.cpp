/*
 * Turns a policy file into a gzip-compressed tar bundle, built in memory first and written to disk
 * last. The signed and unsigned entry points meet in create_bundle, which checks the policy, adds
 * the entries to a MemoryArchive, finishes it and writes the result to a new file. Since the file
 * is written only from a complete archive, a failure while adding entries creates no file at all.
 * A MemoryArchive must be used in the order open, add entries, finish.
 */
#include "commands/publish_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "signing/file_bytes.h"
#include "validation/validation.h"
#include "validation/validation_error.h"
#include "version/policy_version.h"
#include "version/semver.h"

namespace tarn::policy::commands {
namespace {

PublishError error(PublishError::Kind kind, std::string detail) {
  return PublishError{kind, std::move(detail)};
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// A gzip-compressed (level 6) GNU tar archive written into memory.
class MemoryArchive {
 public:
  tl::expected<void, std::string> open() {
    archive_.reset(archive_write_new());
    if (!archive_) return tl::unexpected(std::string("cannot allocate the archive writer"));
    // The format and the filter must be set before archive_write_open. libarchive keeps the
    // address of `bytes_` for later calls, so the object must stay in place once it is open.
    if (archive_write_set_format_gnutar(archive_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(archive_.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(archive_.get(), "gzip", "compression-level", "6") !=
            ARCHIVE_OK ||
        archive_write_open(archive_.get(), &bytes_, nullptr, &MemoryArchive::append, nullptr) !=
            ARCHIVE_OK) {
      return tl::unexpected(error_text());
    }
    return {};
  }

  struct archive* get() const {
    return archive_.get();
  }

  // The end blocks and the end of the gzip stream; then the whole archive.
  tl::expected<std::vector<std::uint8_t>, std::string> finish() {
    // Closing pushes what libarchive still buffers through `append`; until it has returned
    // ARCHIVE_OK, `bytes_` is incomplete.
    if (archive_write_close(archive_.get()) != ARCHIVE_OK) return tl::unexpected(error_text());
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.end());
  }

 private:
  static la_ssize_t append(struct archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  }
  std::string error_text() const {
    const char* text = archive_error_string(archive_.get());
    return text ? text : "archive writer failure";
  }

  std::unique_ptr<struct archive, ArchiveDeleter> archive_;
  std::string bytes_;
};

struct CheckedPolicy {
  std::string bytes;
  std::string name;
  std::string version;
};

tl::expected<CheckedPolicy, PublishError> check_policy_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return tl::unexpected(error(PublishError::Kind::PolicyFileNotFound, path.string()));
  }
  // One read: the bytes that are checked are the bytes that are packed.
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(error(PublishError::Kind::ParseFailed, bytes.error()));
  auto policy = parse_policy(*bytes);
  if (!policy) {
    return tl::unexpected(error(PublishError::Kind::ParseFailed, policy.error().to_string()));
  }
  if (auto valid = validate_for_publish(*policy); !valid) {
    std::string joined;
    // The validation errors are joined with '; ' because PublishError holds a single detail text.
    for (const ValidationError& e : valid.error()) {
      if (!joined.empty()) joined += "; ";
      joined += e.to_string();
    }
    return tl::unexpected(error(PublishError::Kind::ValidationFailed, std::move(joined)));
  }
  const std::string& name = policy->publish->name;
  const std::string& version = policy->publish->version;
  if (!is_valid_policy_name(name)) {
    return tl::unexpected(
        error(PublishError::Kind::InvalidName,
              fmt::format("'{}' must be namespaced as 'author/name' (lowercase alphanumeric with "
                          "hyphens)",
                          name)));
  }
  if (!is_publishable_version(version)) {
    return tl::unexpected(error(PublishError::Kind::InvalidVersion,
                                fmt::format("'{}' is not a valid semantic version", version)));
  }
  // `name` and `version` refer into `policy`, so they are copied, while the bytes can be moved.
  return CheckedPolicy{std::move(*bytes), name, version};
}

// Writes the bundle to a file that did not exist before, never through a link.
tl::expected<void, PublishError> write_new_file(const std::filesystem::path& path,
                                                const std::vector<std::uint8_t>& bytes) {
  // O_EXCL makes the call fail with EEXIST when the name is taken, even by a dangling symbolic
  // link, so an earlier bundle of the same version in that directory gives an Io error and is not
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(error(PublishError::Kind::Io, system_error_text(errno)));
  std::size_t written = 0;
  int failure = 0;
  // A write may take fewer bytes than asked: after 4096 of 10000 bytes the next call starts at
  // offset 4096 and asks for 5904. EINTR means nothing was written, so the same range is tried
  // again.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A delayed write error can first show up at close, so it counts as a failure too, unless an
  // earlier one is already held: the first cause is the one reported.
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  // Because of O_EXCL the file is this call's own creation, so the unlink removes a partial bundle
  // and not an older file.
  if (failure != 0) {
    ::unlink(path.c_str());
    return tl::unexpected(error(PublishError::Kind::Io, system_error_text(failure)));
  }
  return {};
}

tl::expected<PublishResult, PublishError> create_bundle(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme,
    const std::filesystem::path& output_dir, const SigningKey* key) {
  auto checked = check_policy_file(policy_path);
  if (!checked) return tl::unexpected(checked.error());

  std::optional<std::string> readme_bytes;
  std::error_code ec;
  if (readme && std::filesystem::exists(*readme, ec)) {
    auto bytes = read_file_bytes(*readme);
    if (!bytes) return tl::unexpected(error(PublishError::Kind::Io, bytes.error()));
    readme_bytes = std::move(*bytes);
  }

  MemoryArchive archive;
  // The policy is added only if the archive opened, and each later step tests `packed` first, so
  // the first error is the one that reaches the check below.
  auto packed = archive.open().and_then(
      [&] { return add_file_to_archive(archive.get(), "policy.yml", checked->bytes); });
  // The signer gets the very bytes that were packed, with the name, the version and the part
  // before the slash, 'alice' for 'alice/web'. A null `key` leaves the entry out.
  if (packed && key) {
    const std::string namespace_ = checked->name.substr(0, checked->name.find('/'));
    packed = add_file_to_archive(
        archive.get(), "SIGNATURE",
        sign_policy_with_key(*key, checked->bytes, checked->name, checked->version, namespace_));
  }
  if (packed && readme_bytes) {
    packed = add_file_to_archive(archive.get(), "README.md", *readme_bytes);
  }
  if (!packed) return tl::unexpected(error(PublishError::Kind::Io, packed.error()));
  auto bundle = archive.finish();
  if (!bundle) return tl::unexpected(error(PublishError::Kind::Io, bundle.error()));

  PublishResult result;
  result.bundle_path =
      output_dir / (store_file_name(checked->name, checked->version) + ".tarnpolicy");
  if (auto written = write_new_file(result.bundle_path, *bundle); !written) {
    return tl::unexpected(written.error());
  }
  result.name = std::move(checked->name);
  result.version = std::move(checked->version);
  result.bundle = std::move(*bundle);
  result.readme_included = readme_bytes.has_value();
  return result;
}

}  // namespace

std::string PublishError::to_string() const {
  // There is no default case, so compilers can warn when a new Kind lacks a message. NotLoggedIn
  // and UsernameRequired ignore `detail`; the return after the switch serves values outside the
  // enumeration.
  switch (kind) {
    case Kind::PolicyFileNotFound:
      return "Policy file not found: " + detail;
    case Kind::ParseFailed:
      return "Failed to parse policy: " + detail;
    case Kind::ValidationFailed:
      return "Policy validation failed: " + detail;
    case Kind::InvalidName:
      return "Invalid policy name: " + detail;
    case Kind::InvalidVersion:
      return "Invalid policy version: " + detail;
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::UploadFailed:
      return "Upload failed: " + detail;
    case Kind::NotLoggedIn:
      return "Not logged in: run `tarn auth login` first";
    case Kind::UsernameRequired:
      return "Username required: you must claim a username before publishing";
  }
  return detail;
}

bool is_publishable_version(std::string_view version) {
  auto parsed = semver::parse_version(version);
  // Parsing alone is not enough: the version must also convert to a PolicyVersion. 1.70000.0 is
  // refused, for example, since 70000 is above the 16-bit limit of 65535.
  return parsed && PolicyVersion::from_semver(*parsed).has_value();
}

tl::expected<void, std::string> add_file_to_archive(struct archive* archive,
                                                    std::string_view entry_name,
                                                    std::string_view bytes) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  if (!entry) return tl::unexpected(std::string("cannot allocate an archive entry"));
  // A string_view need not end in a zero byte, hence the temporary string; the entry keeps its own
  // copy of the name.
  archive_entry_copy_pathname(entry.get(), std::string(entry_name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // The tar header stores the size ahead of the data, so it must be set before
  // archive_write_header and match the bytes that follow.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  // A fixed time keeps the moment of packing out of the entry header.
  archive_entry_set_mtime(entry.get(), 0, 0);
  auto failure = [&] {
    const char* text = archive_error_string(archive);
    return tl::unexpected(std::string(text ? text : "archive writer failure"));
  };
  if (archive_write_header(archive, entry.get()) != ARCHIVE_OK) return failure();
  // archive_write_data returns the count it took, so a short write fails here just as a negative
  // result does. An empty entry consists of its header only.
  if (!bytes.empty() && archive_write_data(archive, bytes.data(), bytes.size()) !=
                            static_cast<la_ssize_t>(bytes.size())) {
    return failure();
  }
  return {};
}

tl::expected<std::filesystem::path, std::string> make_private_directory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "tarn-publish-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory with mode 0700, so
  // `pattern` must be writable and holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(system_error_text(errno));
  return std::filesystem::path(pattern);
}

tl::expected<PublishResult, PublishError> create_unsigned_bundle_in(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme,
    const std::filesystem::path& output_dir) {
  return create_bundle(policy_path, readme, output_dir, nullptr);
}

tl::expected<PublishResult, PublishError> create_unsigned_bundle(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme) {
  auto dir = make_private_directory();
  if (!dir) return tl::unexpected(error(PublishError::Kind::Io, dir.error()));
  auto packed = create_unsigned_bundle_in(policy_path, readme, *dir);
  std::error_code ec;
  // This deletes only an empty directory, which suffices because write_new_file unlinks a partial
  // bundle. Its own error is dropped so that the packing error is the one returned.
  if (!packed) std::filesystem::remove(*dir, ec);
  return packed;
}

tl::expected<PublishResult, PublishError> create_bundle_with_key(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme,
    const std::filesystem::path& output_dir, const SigningKey& key) {
  return create_bundle(policy_path, readme, output_dir, &key);
}

}  // namespace tarn::policy::commands
