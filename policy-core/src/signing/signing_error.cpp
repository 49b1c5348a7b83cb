/*
 * Turns a signing error into the message shown to people, adding the detail text only for the
 * kinds whose message has a place for it.
 */
#include <fmt/format.h>

#include "signing/signature.h"

namespace tarn::policy {

std::string SigningError::to_string() const {
  switch (kind) {
    case Kind::HomeDirNotFound:
      return "Failed to determine home directory";
    case Kind::KeysDirCreateFailed:
      return fmt::format("Failed to create keys directory: {}", detail);
    case Kind::KeyReadFailed:
      return fmt::format("Failed to read key file: {}", detail);
    case Kind::KeyWriteFailed:
      return fmt::format("Failed to write key file: {}", detail);
    case Kind::InvalidKeyFormat:
      return fmt::format("Invalid key format: {}", detail);
    case Kind::VerificationFailed:
      return "Signature verification failed";
    case Kind::InvalidSignatureFormat:
      return fmt::format("Invalid signature format: {}", detail);
    case Kind::InvalidBundleFormat:
      return fmt::format("Invalid bundle format: {}", detail);
    case Kind::SigningKeyNotSet:
      return "REGISTRY_SIGNING_KEY env var not set (generate with `tarn-admin keygen`)";
  }
  // Reached only if kind holds a value outside the enumeration. With no default case, compilers
  // can warn when a new kind is not handled above.
  return {};
}

}  // namespace tarn::policy
