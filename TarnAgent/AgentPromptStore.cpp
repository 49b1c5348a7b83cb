/*
 * Keeps the pending prompts in a list and their keys in a set, both changed under one lock. Each
 * change copies the callback list under that lock and calls the apps once it is released, so a
 * callback may use the store again without deadlock. An app removed in between can therefore still
 * get that one push.
 */
#include "AgentPromptStore.h"

#include <fmt/format.h>

#include <algorithm>

#include "AgentLog.h"

namespace tarn::agent {

// With policy "/w/p.toml", type text "T" and target "/etc/hosts" the key is
// "/w/p.toml:T:/etc/hosts". AgentPromptStore::find compares the same three parts one by one, so a
// change to what makes prompts equal belongs in both places.
std::string promptKey(const std::string& policyPath, const Denial& denial) {
  return policyPath + ":" + denial.typeString() + ":" + denial.target();
}

std::string AgentPromptItem::promptKey() const { return agent::promptKey(policyPath, denial); }

SerializablePromptItem AgentPromptItem::serializable() const {
  return SerializablePromptItem{id.text(), sessionId, policyPath, denial, timestamp, sessionEnded};
}

PromptId AgentPromptStore::add(const std::string& sessionId, const std::string& policyPath,
                               const Denial& denial) {
  AgentPromptItem item{PromptId::random(), sessionId, policyPath, denial, Date::now(), false};
  const std::string key = item.promptKey();
  std::vector<AppCallback> callbacks;
  {
    std::lock_guard guard(lock_);
    // The set spares a scan of the list when the key is new. No removal is pushed for a replaced
    // prompt; its id simply stops being found by get and remove.
    if (dedupeKeys_.contains(key)) {
      std::erase_if(prompts_, [&](const AgentPromptItem& p) { return p.promptKey() == key; });
    }
    // Inserting at the front is what keeps the list newest first; nothing sorts it later.
    prompts_.insert(prompts_.begin(), item);
    dedupeKeys_.insert(key);
    callbacks = appCallbacks_;
  }
  promptStoreLog().info(fmt::format("Added prompt: {} {} session={}", denial.typeString(),
                                    denial.target(), sessionId));
  std::string data;
  try {
    // Encoded once, outside the lock, and the same text goes to every app.
    data = encodePromptItem(item.serializable());
  } catch (...) {
    return item.id;  // kept, but nothing to push
  }
  for (const auto& callback : callbacks) callback->promptAddedWithPromptData(bytesOf(data));
  return item.id;
}

void AgentPromptStore::remove(const PromptId& id) {
  std::vector<AppCallback> callbacks;
  std::optional<AgentPromptItem> removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(prompts_.begin(), prompts_.end(),
                           [&](const AgentPromptItem& p) { return p.id == id; });
    // An unknown id ends here without a push, so removing a prompt twice tells the apps once.
    if (it == prompts_.end()) return;
    removed = *it;
    prompts_.erase(it);
    const std::string key = removed->promptKey();
    // The key may go only when no prompt left in the list has it; otherwise add would skip its
    // clean-up and leave two prompts with one key.
    if (std::none_of(prompts_.begin(), prompts_.end(),
                     [&](const AgentPromptItem& p) { return p.promptKey() == key; })) {
      dedupeKeys_.erase(key);
    }
    callbacks = appCallbacks_;
  }
  promptStoreLog().info(
      fmt::format("Removed prompt: {} {}", removed->denial.typeString(), removed->denial.target()));
  for (const auto& callback : callbacks) callback->promptRemovedWithPromptId(id.text());
}

std::optional<AgentPromptItem> AgentPromptStore::get(const PromptId& id) {
  std::lock_guard guard(lock_);
  for (const auto& p : prompts_) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::optional<PromptId> AgentPromptStore::find(const std::string& policyPath,
                                               const std::string& typeString,
                                               const std::string& target) {
  std::lock_guard guard(lock_);
  for (const auto& p : prompts_) {
    if (p.policyPath == policyPath && p.denial.typeString() == typeString &&
        p.denial.target() == target) {
      return p.id;
    }
  }
  return std::nullopt;
}

// The prompts stay in the list and can still be answered; only their flag changes. The apps are
// told even when the session had no prompts and the count is 0.
void AgentPromptStore::markSessionEnded(const std::string& sessionId) {
  std::vector<AppCallback> callbacks;
  long count = 0;
  {
    std::lock_guard guard(lock_);
    for (auto& p : prompts_) {
      if (p.sessionId == sessionId) {
        p.sessionEnded = true;
        ++count;
      }
    }
    callbacks = appCallbacks_;
  }
  promptStoreLog().info(fmt::format("Marked {} prompts as ended for session {}", count, sessionId));
  for (const auto& callback : callbacks) callback->promptsClearedWithSessionId(sessionId);
}

std::string AgentPromptStore::allPromptsJSON() {
  // Copied under the lock and encoded after it, so that other threads wait for the copying only.
  std::vector<SerializablePromptItem> items;
  {
    std::lock_guard guard(lock_);
    items.reserve(prompts_.size());
    for (const auto& p : prompts_) items.push_back(p.serializable());
  }
  try {
    return encodePromptItems(items);
  } catch (...) {
    return {};
  }
}

void AgentPromptStore::addAppCallback(AppCallback callback) {
  std::lock_guard guard(lock_);
  appCallbacks_.push_back(std::move(callback));
}

void AgentPromptStore::removeAppCallback(const AppCallback& callback) {
  std::lock_guard guard(lock_);
  std::erase_if(appCallbacks_, [&](const AppCallback& c) { return c.get() == callback.get(); });
}

std::size_t AgentPromptStore::count() {
  std::lock_guard guard(lock_);
  return prompts_.size();
}

}  // namespace tarn::agent
