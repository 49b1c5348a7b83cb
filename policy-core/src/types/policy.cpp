/*
 * Answers queries about a policy's dependencies by walking the name-ordered map and picking
 * entries by the variant alternative they hold.
 */
#include "types/policy.h"

namespace tarn::policy {

std::vector<std::pair<std::string, std::string>> Dependencies::local_deps() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, dep] : entries_) {
    if (const auto* local = std::get_if<LocalDep>(&dep)) out.emplace_back(name, local->path);
  }
  return out;
}

// Merges both kinds into one map; the registry of a RegistryDep is not carried over. Names are
// unique in entries_, so emplace never meets a duplicate.
std::unordered_map<std::string, std::string> Dependencies::registry_deps() const {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [name, dep] : entries_) {
    if (const auto* v = std::get_if<VersionDep>(&dep)) {
      out.emplace(name, v->version);
    } else if (const auto* r = std::get_if<RegistryDep>(&dep)) {
      out.emplace(name, r->version);
    }
  }
  return out;
}

bool Dependencies::has_local_path(std::string_view path) const {
  for (const auto& [name, dep] : entries_) {
    if (const auto* local = std::get_if<LocalDep>(&dep); local && local->path == path) return true;
  }
  return false;
}

}  // namespace tarn::policy
