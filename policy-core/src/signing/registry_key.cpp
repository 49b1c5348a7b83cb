// The registry's verification key. Its value is the build setting REGISTRY_PUBLIC_KEY, given to
// this file alone so that changing it rebuilds nothing else.
#include "logging/logging.h"
#include "signing/keys.h"

namespace tarn::policy {
namespace {

constexpr std::string_view kRegistryPublicKeyHex = TARN_REGISTRY_PUBLIC_KEY;

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}
static_assert(all_hex(kRegistryPublicKeyHex),
              "REGISTRY_PUBLIC_KEY: invalid hex (set at compile time)");
static_assert(kRegistryPublicKeyHex.size() == 64,
              "REGISTRY_PUBLIC_KEY must be 64 hex chars (32 bytes)");

}  // namespace

PublicKey get_registry_public_key() {
  auto key = parse_public_key_hex("REGISTRY_PUBLIC_KEY", kRegistryPublicKeyHex);
  if (key) return *key;
  // Only a faulty build gets here. The all-zero key is of small order, which Ed25519
  // verification refuses, so nothing verifies under it.
  TARN_LOG(Error, key.error());
  return PublicKey{};
}

std::vector<PublicKey> get_registry_public_keys() { return {get_registry_public_key()}; }

}  // namespace tarn::policy
