/*
 * Keeps the list of pending prompts newest first and lets no two of them share a prompt key. add
 * and remove update the list and the key set together, because add relies on that set to tell
 * whether an older prompt has to go. The filter is applied when a caller asks for filteredPrompts,
 * so the stored list stays whole. Mutations that take effect end in changed, which runs the
 * observers before the mutating call returns.
 */
#include "PromptStore.h"

#include <algorithm>
#include <filesystem>

#include "AppLog.h"

namespace tarn::app {

std::string promptKey(const std::string& policyPath, const Denial& denial) {
  return policyPath + ":" + denial.typeString() + ":" + denial.target();
}

std::string policyDisplayName(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string file = p.filename().string();
  if (file == "policy.yml") {
    const std::filesystem::path directory = p.parent_path();
    if (directory.filename() == ".tarn") return directory.parent_path().filename().string();
    // A bare "policy.yml" has an empty parent path, so its display name is empty.
    return directory.filename().string();
  }
  // stem drops just the last extension: /w/web.prod.yml gives web.prod.
  return p.stem().string();
}

void PromptStore::setHighlightedPromptId(std::optional<Uuid> id) {
  highlightedPromptId_ = std::move(id);
  changed(Field::highlightedPromptId);
}

// The old value is not compared, so asking for the same id twice calls the observers twice.
void PromptStore::setScrollToPromptId(std::optional<Uuid> id) {
  scrollToPromptId_ = std::move(id);
  changed(Field::scrollToPromptId);
}

void PromptStore::setFilter(PromptFilter filter) {
  filter_ = std::move(filter);
  changed(Field::filter);
}

// A repeat replaces the older prompt instead of being ignored. With [B, A] stored, adding C under
// A's key erases A and leaves [C, B]. The key holds no session, so the newer prompt's id, session
// and time win.
void PromptStore::add(const Uuid& id, const std::string& sessionId, const std::string& policyPath,
                      const Denial& denial, bool sessionEnded) {
  PromptItem item{id,          sessionId, policyPath, denial, std::chrono::system_clock::now(),
                  sessionEnded};
  const std::string key = promptKey(policyPath, denial);
  // The set lookup spares a new key the scan, which builds a key string for each stored prompt.
  if (dedupeKeys_.count(key) != 0) {
    std::erase_if(prompts_,
                  [&](const PromptItem& p) { return promptKey(p.policyPath, p.denial) == key; });
  }
  prompts_.insert(prompts_.begin(), std::move(item));
  dedupeKeys_.insert(key);
  promptStoreLog().info("Added prompt: " + denial.typeString() + " " + denial.target() +
                        " session=" + sessionId);
  changed(Field::prompts);
}

void PromptStore::remove(const Uuid& id) {
  const auto found = std::find_if(prompts_.begin(), prompts_.end(),
                                  [&](const PromptItem& p) { return p.id == id; });
  // An unknown id changes nothing and calls no observer.
  if (found == prompts_.end()) return;
  // Copied because erase destroys the element, while the key and the log line below still need its
  // fields.
  const PromptItem removed = *found;
  prompts_.erase(found);
  const std::string key = promptKey(removed.policyPath, removed.denial);
  if (std::none_of(prompts_.begin(), prompts_.end(),
                   [&](const PromptItem& p) { return promptKey(p.policyPath, p.denial) == key; })) {
    dedupeKeys_.erase(key);
  }
  // A policy or session filter whose last match has just gone would show an empty list, so it
  // falls back to all.
  bool resetFilter = false;
  if (filter_.kind == PromptFilter::Kind::policy) {
    resetFilter = std::none_of(prompts_.begin(), prompts_.end(),
                               [&](const PromptItem& p) { return p.policyPath == filter_.value; });
  } else if (filter_.kind == PromptFilter::Kind::session) {
    resetFilter = std::none_of(prompts_.begin(), prompts_.end(),
                               [&](const PromptItem& p) { return p.sessionId == filter_.value; });
  }
  promptStoreLog().info("Removed prompt: " + removed.denial.typeString() + " " +
                        removed.denial.target());
  // Observers hear of the prompts first, with the old filter still set, and of the filter second.
  changed(Field::prompts);
  if (resetFilter) setFilter(PromptFilter::all());
}

void PromptStore::markSessionEnded(const std::string& sessionId) {
  long count = 0;
  for (auto& p : prompts_) {
    if (p.sessionId != sessionId) continue;
    p.sessionEnded = true;
    ++count;
  }
  // Without a match no observer runs; otherwise one call covers the whole batch.
  if (count == 0) return;
  promptStoreLog().info("Marked " + std::to_string(count) + " prompts as ended for session " +
                        sessionId);
  changed(Field::prompts);
}

std::vector<PromptItem> PromptStore::filteredPrompts() const {
  std::vector<PromptItem> out;
  for (const auto& p : prompts_) {
    switch (filter_.kind) {
      case PromptFilter::Kind::all:
        out.push_back(p);
        break;
      case PromptFilter::Kind::policy:
        if (p.policyPath == filter_.value) out.push_back(p);
        break;
      case PromptFilter::Kind::session:
        if (p.sessionId == filter_.value) out.push_back(p);
        break;
    }
  }
  return out;
}

// The linear search keeps the order of the list, so the path of the newest prompt comes first; a
// sorted set would lose that.
std::vector<std::string> PromptStore::uniquePolicyPaths() const {
  std::vector<std::string> out;
  for (const auto& p : prompts_) {
    if (std::find(out.begin(), out.end(), p.policyPath) == out.end()) out.push_back(p.policyPath);
  }
  return out;
}

std::vector<std::string> PromptStore::uniqueSessionIds() const {
  std::vector<std::string> out;
  for (const auto& p : prompts_) {
    if (std::find(out.begin(), out.end(), p.sessionId) == out.end()) out.push_back(p.sessionId);
  }
  return out;
}

// When a session has prompts from several policies, the newest prompt's path wins.
std::optional<std::string> PromptStore::policyPathForSession(const std::string& sessionId) const {
  for (const auto& p : prompts_) {
    if (p.sessionId == sessionId) return p.policyPath;
  }
  return std::nullopt;
}

std::string PromptStore::sessionDisplayName(const std::string& sessionId) const {
  const auto path = policyPathForSession(sessionId);
  return (path ? policyDisplayName(*path) : std::string("Unknown")) + " [" + sessionId + "]";
}

void PromptStore::changed(Field field) {
  for (const auto& observer : observers_) observer(field);
}

}  // namespace tarn::app
