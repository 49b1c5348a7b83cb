// The bundle reader and the extraction into the store: any bytes give a verdict or an error
// text; nothing is written outside the extraction directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "registry_client/bundle.h"
#include "signing/bundle_files.h"
#include "signing/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tarn::policy::PublicKey keys[] = {tarn::policy::get_registry_public_key()};
  (void)tarn::policy::verify_bundle_signature_any(bytes, keys);
  (void)tarn::policy::parse_bundle(bytes);

  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  const std::filesystem::path src = root / "store" / "src";
  (void)tarn::policy::extract_bundle(bytes, src, "fuzz/policy", "1.0.0");
  // Only the store's own directory may have been written to.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename() != "store") __builtin_trap();
  }
  std::filesystem::remove_all(src / "fuzz-policy-1.0.0");
  return 0;
}
