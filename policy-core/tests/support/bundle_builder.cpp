/*
 * Builds tar archives in memory with libarchive. make_tar does the work for both the gzip and the
 * plain variant: libarchive hands its output in chunks to append, which grows the result vector.
 * signed_bundle signs a policy text with the fixture key and packs text, signature and a README
 * through make_tar_gz. A failure to open the archive or to write a header aborts the process.
 */
#include "support/bundle_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>

#include "signing/hex.h"

namespace tarn::testing {
namespace {

// The fixture key pair of the test registry. Tests only: no build trusts it.
constexpr std::string_view kFixtureSeedHex =
    "05b44513d5387b422c0ff9aabacdb06ff159f79bdce5904327f9db6bfe67e946";

// libarchive passes the result vector back as the untyped out pointer. Returning the full size
// tells it that the whole chunk was taken.
la_ssize_t append(archive*, void* out, const void* data, size_t size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), p, p + size);
  return static_cast<la_ssize_t>(size);
}

std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Keeps libarchive from padding the last block to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) std::abort();
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header holds the size, so it must be set before the header is written and must
        // match the data that follows.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // libarchive has no file type for hard links: a link target on a regular entry makes it
        // one, and no data follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        break;
      case TarEntry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);  // 1:3, /dev/null
        break;
      case TarEntry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (e.type == TarEntry::Type::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the gzip filter and the end-of-archive records through append, so the vector
  // is complete only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
  return make_tar(entries, true);
}

std::vector<std::uint8_t> make_plain_tar(const std::vector<TarEntry>& entries) {
  return make_tar(entries, false);
}

policy::SigningKey fixture_signing_key() {
  // The constant must stay 64 hex digits: they decode to the 32 bytes that fill the seed, and a
  // longer one would overrun it.
  const auto bytes = *policy::hex::decode(kFixtureSeedHex);
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return policy::SigningKey(seed);
}

policy::PublicKey fixture_public_key() { return fixture_signing_key().public_key(); }

std::vector<std::uint8_t> signed_bundle(std::string_view name, std::string_view version,
                                        std::string_view policy_text) {
  const std::string armor = policy::sign_policy_with_key(fixture_signing_key(), policy_text, name,
                                                         version, "test-registry");
  return make_tar_gz({{"policy.yml", std::string(policy_text)},
                      {"SIGNATURE", armor},
                      {"README.md", "# " + std::string(name) + "\n"}});
}

}  // namespace tarn::testing
