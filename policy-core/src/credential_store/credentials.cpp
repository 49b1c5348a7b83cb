/*
 * Converts the account record to and from JSON and keeps it as a single item in a secret store.
 * The overloads that take a store do the work; those without one open the user's default store and
 * forward to them. Saving and deleting report failures as text, while loading turns each failure
 * into an empty result, so callers cannot tell a damaged record from a missing one.
 */
#include "credential_store/credentials.h"

#include <array>

#include <fmt/format.h>

#include "json/record_reader.h"
#include "logging/logging.h"
#include "secrets/SecretStore.h"
#include "serialization/json_writer.h"

namespace tarn::policy {
namespace {

// Common ending for the save and delete overloads that open the store themselves; each puts its
// own "Failed to ..." in front.
constexpr std::string_view kNoStore =
    "no secret store is available (no Secret Service, and the "
    "kernel refuses keyrings)";

}  // namespace

// Writes the email unconditionally and the other fields only when set: email "a" and username "b"
// give {"email":"a","username":"b"}. The first field that fails ends the call, and the partial
// text is dropped.
tl::expected<std::string, std::string> credentials_to_json(const Credentials& c) {
  std::string out = "{";
  auto field = [&](std::string_view key,
                   const std::string& value) -> tl::expected<void, std::string> {
    // Beyond the opening brace means a field is already there, so a comma is due. Keys are
    // appended unescaped and must stay plain literals.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    return serialization::append_json_string(value, out);
  };
  if (auto ok = field("email", c.email); !ok) return tl::unexpected(ok.error());
  if (c.organization) {
    if (auto ok = field("organization", *c.organization); !ok) return tl::unexpected(ok.error());
  }
  if (c.auth_token) {
    if (auto ok = field("auth_token", *c.auth_token); !ok) return tl::unexpected(ok.error());
  }
  if (c.username) {
    if (auto ok = field("username", *c.username); !ok) return tl::unexpected(ok.error());
  }
  out += '}';
  return out;
}

tl::expected<Credentials, std::string> credentials_from_json(std::string_view text) {
  // The order fixes the indices of `m` below: 0 is email, 1 organization, 2 auth_token, 3
  // username. Change both together.
  static constexpr std::array<std::string_view, 4> kKeys = {"email", "organization", "auth_token",
                                                            "username"};
  json::RecordReader reader(text);
  auto root = reader.parse();
  if (!root) return tl::unexpected(reader.error());
  std::array<const json::Node*, 4> m{};
  Credentials c;
  // Short-circuits at the first failure, whose message the reader then holds. A missing email is
  // skipped at first and reported by `require` at the end, after the other fields have been read.
  if (!reader.members(*root, "Credentials", kKeys, m) ||
      (m[0] != nullptr && !reader.read(*m[0], c.email)) ||
      !reader.read_optional(m[1], c.organization) || !reader.read_optional(m[2], c.auth_token) ||
      !reader.read_optional(m[3], c.username) || !reader.require(*root, m[0], "email")) {
    return tl::unexpected(reader.error());
  }
  return c;
}

std::optional<Credentials> load_credentials(platform::SecretStore& store) {
  auto secret = store.find(kCredentialsService, kCredentialsAccount);
  // Two different cases: the store could not be read, or it was read and holds no such item.
  if (!secret || !*secret) return std::nullopt;
  auto credentials = credentials_from_json(**secret);
  if (!credentials) return std::nullopt;
  return std::move(*credentials);
}

tl::expected<void, std::string> save_credentials(platform::SecretStore& store,
                                                 const Credentials& credentials) {
  // Serialised before the store is touched, so a record that cannot be written leaves the stored
  // one unchanged.
  auto text = credentials_to_json(credentials);
  if (!text) return tl::unexpected(text.error());
  if (auto stored = store.store(kCredentialsService, kCredentialsAccount, *text); !stored) {
    return tl::unexpected(fmt::format("Failed to save credentials in the secret store ({}): {}",
                                      store.backendName(), stored.error()));
  }
  return {};
}

tl::expected<void, std::string> delete_credentials(platform::SecretStore& store) {
  if (auto removed = store.remove(kCredentialsService, kCredentialsAccount); !removed) {
    return tl::unexpected(fmt::format("Failed to delete credentials from the secret store ({}): {}",
                                      store.backendName(), removed.error()));
  }
  return {};
}

tl::expected<void, std::string> delete_all_credentials(platform::SecretStore& store) {
  auto deleted = delete_credentials(store);
  if (!deleted) TARN_LOG(Warn, deleted.error());
  return deleted;
}

std::optional<Credentials> load_credentials() {
  auto store = platform::defaultSecretStore();
  // Having no store reads as having no record; save and delete report it as an error instead.
  if (!store) return std::nullopt;
  return load_credentials(*store);
}

tl::expected<void, std::string> save_credentials(const Credentials& credentials) {
  auto store = platform::defaultSecretStore();
  if (!store) return tl::unexpected("Failed to save credentials: " + std::string(kNoStore));
  return save_credentials(*store, credentials);
}

tl::expected<void, std::string> delete_credentials() {
  auto store = platform::defaultSecretStore();
  if (!store) {
    return tl::unexpected("Failed to delete credentials: " + std::string(kNoStore));
  }
  return delete_credentials(*store);
}

}  // namespace tarn::policy
