#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::platform {

// A store of small secrets, each filed under a service and an account name: the stand-in for a
// Keychain generic-password item. Back ends: the freedesktop Secret Service (libsecret) where
// one runs, else the kernel keyring; an in-memory store for tests. Secrets never go to a plain
// file. Errors are texts for the user; they never contain the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // A short name of the back end, for messages ("Secret Service", "kernel keyring", "memory").
  virtual std::string backendName() const = 0;

  // The secret, or nothing when none is stored.
  virtual tl::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                                     std::string_view account) = 0;
  // Adds the secret, or replaces the one stored.
  virtual tl::expected<void, std::string> store(std::string_view service, std::string_view account,
                                                std::string_view secret) = 0;
  // True when a secret was removed, false when there was none.
  virtual tl::expected<bool, std::string> remove(std::string_view service,
                                                 std::string_view account) = 0;
};

// The Secret Service on the session bus; nothing when no bus or no service answers.
std::unique_ptr<SecretStore> makeSecretServiceStore();
// The kernel keyring of the calling user (its persistent keyring where the kernel has one,
// else the user keyring); nothing when the kernel refuses keyrings.
std::unique_ptr<SecretStore> makeKernelKeyringStore();
// A store in this process's memory only.
std::unique_ptr<SecretStore> makeMemoryStore();

// The Secret Service where one runs, else the kernel keyring, else nothing.
std::unique_ptr<SecretStore> defaultSecretStore();

}  // namespace tarn::platform
