// Stand-ins until the signing module is built: no key is built in and nothing verifies, so a
// registry policy can never be trusted by accident.
#include "signing/signature.h"

namespace tarn::policy {

tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(const std::filesystem::path&,
                                                                    std::span<const PublicKey>) {
  return tl::unexpected(SigningError{SigningError::Kind::VerificationFailed, {}});
}

PublicKey get_registry_public_key() { return PublicKey{}; }

}  // namespace tarn::policy
