#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "signing/signature.h"

struct archive;

namespace tarn::policy::commands {

// The failures of packing, the username check and uploading.
struct PublishError {
  enum class Kind : std::uint8_t {
    PolicyFileNotFound,
    ParseFailed,
    ValidationFailed,
    InvalidName,
    InvalidVersion,
    Io,
    UploadFailed,
    NotLoggedIn,
    UsernameRequired,
  };

  Kind kind = Kind::Io;
  std::string detail;  // the path, text or error the kind's message carries

  std::string to_string() const;
};

// A packed bundle: the file it was written to and the very bytes that were written there.
struct PublishResult {
  std::filesystem::path bundle_path;
  std::string name;
  std::string version;
  std::vector<std::uint8_t> bundle;
  bool readme_included = false;
};

// Whether a `publish` version is one that clients can use: a semantic version whose numbers fit
// 16 bits and that carries no build metadata.
bool is_publishable_version(std::string_view version);

// Checks the policy file for publishing and packs it, with the README when `readme` names an
// existing file, into "{name with '/' as '-'}-{version}.tarnpolicy" in `output_dir`: a
// gzip-compressed tar of "policy.yml" (the bytes that were checked) and "README.md". The file is
// created anew (never through a link, never over an existing file) with mode 0600; nothing is
// left behind when packing fails.
tl::expected<PublishResult, PublishError> create_unsigned_bundle_in(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme,
    const std::filesystem::path& output_dir);

// The same in a new private directory (mode 0700) under the temporary directory, which is
// removed again when packing fails.
tl::expected<PublishResult, PublishError> create_unsigned_bundle(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme);

// As `create_unsigned_bundle_in`, with a "SIGNATURE" entry made with `key` between
// "policy.yml" and "README.md".
tl::expected<PublishResult, PublishError> create_bundle_with_key(
    const std::filesystem::path& policy_path, const std::optional<std::filesystem::path>& readme,
    const std::filesystem::path& output_dir, const SigningKey& key);

// Appends one regular-file entry (GNU tar header, mode 0644, modification time 0); the archive
// writer's error text on failure.
tl::expected<void, std::string> add_file_to_archive(struct archive* archive,
                                                    std::string_view entry_name,
                                                    std::string_view bytes);

// A new directory only this user can enter, under the temporary directory ($TMPDIR, else /tmp).
tl::expected<std::filesystem::path, std::string> make_private_directory();

}  // namespace tarn::policy::commands
