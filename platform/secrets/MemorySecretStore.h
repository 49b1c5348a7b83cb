#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "secrets/SecretStore.h"

namespace tarn::platform {

// The in-memory store, for tests: it can also be told to fail, as a locked or broken keyring
// would.
class MemorySecretStore final : public SecretStore {
 public:
  std::string backendName() const override { return "memory"; }

  tl::expected<std::optional<std::string>, std::string> find(std::string_view service,
                                                             std::string_view account) override;
  tl::expected<void, std::string> store(std::string_view service, std::string_view account,
                                        std::string_view secret) override;
  tl::expected<bool, std::string> remove(std::string_view service,
                                         std::string_view account) override;

  // From now on every call of that kind fails with `error` (nothing: succeeds again).
  void failFinds(std::optional<std::string> error);
  void failStores(std::optional<std::string> error);
  void failRemovals(std::optional<std::string> error);

 private:
  using Key = std::pair<std::string, std::string>;

  std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::optional<std::string> findError_;
  std::optional<std::string> storeError_;
  std::optional<std::string> removeError_;
};

}  // namespace tarn::platform
