/*
 * Implements a secret store on a map keyed by service and account, and picks the store used by
 * default. Every method takes the one mutex, so calls from several threads run one after another.
 * A set error is tested before the map is touched, so a failing call changes nothing.
 */
#include "secrets/MemorySecretStore.h"

namespace tarn::platform {

tl::expected<std::optional<std::string>, std::string> MemorySecretStore::find(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (findError_) return tl::unexpected(*findError_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  // Returns a copy, which stays valid after the lock is released.
  return std::optional<std::string>(it->second);
}

tl::expected<void, std::string> MemorySecretStore::store(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (storeError_) return tl::unexpected(*storeError_);
  items_[Key(service, account)] = std::string(secret);
  return {};
}

tl::expected<bool, std::string> MemorySecretStore::remove(std::string_view service,
                                                          std::string_view account) {
  std::lock_guard lock(mutex_);
  if (removeError_) return tl::unexpected(*removeError_);
  // erase gives the number of entries removed, 0 or 1 in a map.
  return items_.erase(Key(service, account)) > 0;
}

void MemorySecretStore::failFinds(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  findError_ = std::move(error);
}
void MemorySecretStore::failStores(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  storeError_ = std::move(error);
}
void MemorySecretStore::failRemovals(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  removeError_ = std::move(error);
}

std::unique_ptr<SecretStore> makeMemoryStore() { return std::make_unique<MemorySecretStore>(); }

// May return null when neither back end is available, so callers must check; the in-memory store
// is not used as a substitute.
std::unique_ptr<SecretStore> defaultSecretStore() {
  if (auto store = makeSecretServiceStore()) return store;
  return makeKernelKeyringStore();
}

}  // namespace tarn::platform
