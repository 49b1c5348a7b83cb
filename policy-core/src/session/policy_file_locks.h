#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace tarn::policy {

// One mutex per policy file, shared by every session policy of the process that rewrites it, so
// that two sessions of one project cannot lose each other's rules. Keyed by the canonical path
// (the given path when it cannot be canonicalised); an entry lives while someone holds it.
std::shared_ptr<std::mutex> policy_file_lock(const std::filesystem::path& policy_path);

}  // namespace tarn::policy
