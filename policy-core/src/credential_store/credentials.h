#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::platform {
class SecretStore;
}

namespace tarn::policy {

// The registry account kept in the user's secret store. `auth_token` is the registry's bearer
// token: never printed, logged or put into an error text.
struct Credentials {
  std::string email;
  std::optional<std::string> organization;
  std::optional<std::string> auth_token;
  std::optional<std::string> username;
  bool operator==(const Credentials&) const = default;
};

// Compact JSON, keys in the order email, organization, auth_token, username; absent fields left
// out. The error is the writer's text (a field that is not valid UTF-8).
tl::expected<std::string, std::string> credentials_to_json(const Credentials& credentials);
// The stored record, or the token answer of the login (same keys; others skipped).
tl::expected<Credentials, std::string> credentials_from_json(std::string_view text);

// The item that holds the record: service "xyz.quorlin.tarn", account "credentials".
inline constexpr std::string_view kCredentialsService = "xyz.quorlin.tarn";
inline constexpr std::string_view kCredentialsAccount = "credentials";

// The stored record; nothing when there is none or it cannot be read (never an error).
std::optional<Credentials> load_credentials(platform::SecretStore& store);
// "Failed to save credentials in the secret store ({backend}): {}" on a store failure.
tl::expected<void, std::string> save_credentials(platform::SecretStore& store,
                                                 const Credentials& credentials);
// A missing item counts as success; "Failed to delete credentials from the secret store
// ({backend}): {}" otherwise.
tl::expected<void, std::string> delete_credentials(platform::SecretStore& store);

// The same against the user's own secret store (the Secret Service, else the kernel keyring).
std::optional<Credentials> load_credentials();
tl::expected<void, std::string> save_credentials(const Credentials& credentials);
tl::expected<void, std::string> delete_credentials();
// Deletes the stored record; a failure is logged as a warning and returned.
tl::expected<void, std::string> delete_all_credentials(platform::SecretStore& store);

}  // namespace tarn::policy
