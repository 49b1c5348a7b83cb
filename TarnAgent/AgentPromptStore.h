#pragma once

// The agent's pending prompts: one per prompt key (policy path, denial type and target), newest
// first, pushed to every connected management app as they change. Nothing is kept on disk.
// Every operation may be called from any thread; pushes run after the lock is released.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PromptId.h"
#include "TarnShared/Date.h"
#include "TarnShared/Denial.h"
#include "TarnShared/PromptRecords.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::agent {

struct AgentPromptItem {
  PromptId id;
  std::string sessionId;
  std::string policyPath;
  Denial denial;
  Date timestamp;
  bool sessionEnded = false;

  // policy path ":" type ":" target; no session id, so sessions of one policy share keys.
  std::string promptKey() const;
  SerializablePromptItem serializable() const;
};

std::string promptKey(const std::string& policyPath, const Denial& denial);

class AgentPromptStore {
 public:
  using AppCallback = std::shared_ptr<TarnAppCallbackProtocol>;

  // Stores a new prompt in place of those with the same key; the new prompt's id.
  PromptId add(const std::string& sessionId, const std::string& policyPath, const Denial& denial);
  void remove(const PromptId& id);
  std::optional<AgentPromptItem> get(const PromptId& id);
  std::optional<PromptId> find(const std::string& policyPath, const std::string& typeString,
                               const std::string& target);
  void markSessionEnded(const std::string& sessionId);
  // A JSON array of SerializablePromptItem, newest first; empty text when encoding fails.
  std::string allPromptsJSON();

  // Held strongly, once per call; removal is by identity and takes every entry of the object.
  void addAppCallback(AppCallback callback);
  void removeAppCallback(const AppCallback& callback);

  std::size_t count();

 private:
  std::mutex lock_;  // guards the three fields below
  std::vector<AgentPromptItem> prompts_;
  std::set<std::string> dedupeKeys_;
  std::vector<AppCallback> appCallbacks_;
};

}  // namespace tarn::agent
