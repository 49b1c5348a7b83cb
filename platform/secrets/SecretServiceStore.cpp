/*
 * Stores secrets through libsecret's blocking calls, matching items by the attributes service and
 * account. makeSecretServiceStore hands out a store only after the bus, the service and a trial
 * lookup have all answered. Each method passes a fresh GError, which takeError turns into text and
 * frees. Since the calls wait for the service, a caller's thread can be held up, for instance by
 * an unlock prompt.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "secrets/SecretStore.h"

namespace tarn::platform {
namespace {

// Static, so the pointer stays valid for every call. The entry with the null name ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"xyz.quorlin.tarn.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. Null is
// accepted and gives "unknown error".
std::string takeError(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public SecretStore {
 public:
  std::string backendName() const override { return "Secret Service"; }

  tl::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                             std::string_view account) override {
    // libsecret expects zero-terminated strings, which a string_view does not promise, hence the
    // copies.
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    // A null result means either failure or no such item; only `error` tells them apart, so it is
    // tested first.
    if (error != nullptr) return tl::unexpected(takeError(error));
    if (secret == nullptr) return std::optional<std::string>();
    std::string out(secret);
    // Overwrites the secret before freeing it, which plain g_free would not do.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  tl::expected<void, std::string> store(std::string_view service, std::string_view account,
                                        std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    GError* error = nullptr;
    // The attribute names and values form a variable argument list that must end with nullptr. An
    // item with the same attributes is replaced.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "tarn registry account", value.c_str(), nullptr,
        &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || error != nullptr) return tl::unexpected(takeError(error));
    return {};
  }

  tl::expected<bool, std::string> remove(std::string_view service,
                                         std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    // FALSE without an error means that nothing matched, which is reported as false and not as a
    // failure.
    if (error != nullptr) return tl::unexpected(takeError(error));
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a bus address there is nothing to ask, so the caller can move on to another back end
  // at once.
  if (bus == nullptr || *bus == '\0') return nullptr;
  // Ask the service once, without loading any collection; no answer means no service.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // Drops the reference obtained above; the store keeps no service object, as its calls pass none.
  g_object_unref(service);
  auto store = std::make_unique<SecretServiceStore>();
  // Tests whether lookups work, not whether the item exists: a missing "probe" is an empty but
  // successful result, and only an error rejects the store.
  if (!store->find("xyz.quorlin.tarn", "probe")) return nullptr;
  return store;
}

}  // namespace tarn::platform
