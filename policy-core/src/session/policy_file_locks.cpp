#include "session/policy_file_locks.h"

#include <string>
#include <system_error>
#include <unordered_map>

namespace tarn::policy {

std::shared_ptr<std::mutex> policy_file_lock(const std::filesystem::path& policy_path) {
  static std::mutex registry_mutex;
  static auto* registry = new std::unordered_map<std::string, std::weak_ptr<std::mutex>>();

  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(policy_path, ec);
  if (ec) key = policy_path;

  std::lock_guard lock(registry_mutex);
  auto& slot = (*registry)[key.string()];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  // Drop entries whose mutex is gone so the map stays as small as the set of open policies.
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.expired() ? registry->erase(it) : std::next(it);
  }
  return created;
}

}  // namespace tarn::policy
