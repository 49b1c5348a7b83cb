/*
 * Keeps each secret as a "user" key in one kernel keyring, whose id is chosen once by
 * makeKernelKeyringStore and used by every call. The methods find a key by a description built
 * from service and account, then read, replace or remove it. Kernel failures come back as errno
 * texts, except that a key that is absent, revoked or expired counts as no secret.
 */
#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "secrets/SecretStore.h"

namespace tarn::platform {
namespace {

std::string errorText(int error) { return std::strerror(error); }

class KernelKeyringStore final : public SecretStore {
 public:
  explicit KernelKeyringStore(key_serial_t keyring) : keyring_(keyring) {}

  std::string backendName() const override { return "kernel keyring"; }

  tl::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                             std::string_view account) override {
    // The final 0 names no destination keyring, so the search does not link the key anywhere else.
    const long key = keyctl_search(keyring_, "user", description(service, account).c_str(), 0);
    if (key < 0) {
      if (errno == ENOKEY || errno == EKEYREVOKED || errno == EKEYEXPIRED) {
        return std::optional<std::string>();
      }
      return tl::unexpected(errorText(errno));
    }
    void* data = nullptr;
    // Allocates the buffer, which must be freed here. The size is used for the copy because a
    // payload may contain zero bytes.
    const long size = keyctl_read_alloc(static_cast<key_serial_t>(key), &data);
    if (size < 0) return tl::unexpected(errorText(errno));
    std::string secret(static_cast<const char*>(data), static_cast<std::size_t>(size));
    // Wipes the buffer before free, so the secret does not linger in released memory; a plain
    // memset could be optimised away.
    explicit_bzero(data, static_cast<std::size_t>(size));
    std::free(data);
    return std::optional<std::string>(std::move(secret));
  }

  tl::expected<void, std::string> store(std::string_view service, std::string_view account,
                                        std::string_view secret) override {
    // add_key replaces the payload of a key with the same type and description.
    const key_serial_t key = add_key("user", description(service, account).c_str(), secret.data(),
                                     secret.size(), keyring_);
    if (key < 0) return tl::unexpected(errorText(errno));
    return {};
  }

  tl::expected<bool, std::string> remove(std::string_view service,
                                         std::string_view account) override {
    const long key = keyctl_search(keyring_, "user", description(service, account).c_str(), 0);
    if (key < 0) {
      if (errno == ENOKEY || errno == EKEYREVOKED || errno == EKEYEXPIRED) return false;
      return tl::unexpected(errorText(errno));
    }
    // Unlinking is the fallback when the kernel refuses to invalidate the key; removal fails only
    // if both do.
    if (keyctl_invalidate(static_cast<key_serial_t>(key)) != 0 &&
        keyctl_unlink(static_cast<key_serial_t>(key), keyring_) != 0) {
      return tl::unexpected(errorText(errno));
    }
    return true;
  }

 private:
  // All methods must build the same text: "registry" and "bob" give "registry:bob".
  static std::string description(std::string_view service, std::string_view account) {
    return std::string(service) + ":" + std::string(account);
  }

  key_serial_t keyring_;
};

}  // namespace

std::unique_ptr<SecretStore> makeKernelKeyringStore() {
  // The persistent keyring outlives the login session; the user keyring lives as long as the
  // user has processes.
  key_serial_t keyring =
      static_cast<key_serial_t>(keyctl_get_persistent(-1, KEY_SPEC_USER_KEYRING));
  if (keyring < 0) {
    // The 1 asks the kernel to create the keyring if it does not exist yet.
    keyring = static_cast<key_serial_t>(keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1));
  }
  if (keyring < 0) return nullptr;
  return std::make_unique<KernelKeyringStore>(keyring);
}

}  // namespace tarn::platform
