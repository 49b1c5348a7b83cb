#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signing/signature.h"

namespace tarn::testing {

// One entry of a tar archive that a test builds, hostile ones included.
struct TarEntry {
  enum class Type : std::uint8_t { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  TarEntry(std::string path_, std::string data_ = {}, Type type_ = Type::File,
           std::string link_target_ = {}, unsigned mode_ = 0644)
      : path(std::move(path_)),
        data(std::move(data_)),
        type(type_),
        link_target(std::move(link_target_)),
        mode(mode_) {}

  std::string path;
  std::string data;
  Type type;
  std::string link_target;  // Symlink, Hardlink
  unsigned mode;
};

// A gzip-compressed tar archive of the entries, in order.
std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries);
// The same entries as a plain, uncompressed tar archive.
std::vector<std::uint8_t> make_plain_tar(const std::vector<TarEntry>& entries);

// The key that the test registry signs with; the secret half lives only in the tests.
policy::SigningKey fixture_signing_key();
policy::PublicKey fixture_public_key();

// A bundle of `policy_text` signed for `name`@`version` with the fixture key, plus a README.
std::vector<std::uint8_t> signed_bundle(std::string_view name, std::string_view version,
                                        std::string_view policy_text);

}  // namespace tarn::testing
