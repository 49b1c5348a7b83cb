// Stand-ins until the registry client is built: nothing is downloaded or unpacked.
#include "registry_client/bundle.h"

namespace tarn::policy {

// The parameters are unnamed because none is read: the call returns the error at once, so callers
// must be ready for a failure and get no bytes.
tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(std::string_view,
                                                                     const std::filesystem::path&,
                                                                     std::string_view,
                                                                     std::string_view) {
  return tl::unexpected(std::string("the registry client is not available in this build"));
}

// Returns the same error text as download_bundle, before any argument is used, so the given
// directory is left as it was.
tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t>,
                                               const std::filesystem::path&, std::string_view,
                                               std::string_view) {
  return tl::unexpected(std::string("the registry client is not available in this build"));
}

}  // namespace tarn::policy
