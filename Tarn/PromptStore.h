#pragma once

// The app's in-memory mirror of the agent's pending prompts: one prompt per prompt key (policy
// path, kind and target; no session id), newest first, with the filter, highlight and scroll
// request that the sidebar, the list and prompt URLs steer. Main thread only; observers are
// called after every change of a field.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "TarnShared/Denial.h"
#include "Uuid.h"

namespace tarn::app {

struct PromptItem {
  Uuid id;
  std::string sessionId;
  std::string policyPath;
  Denial denial;
  std::chrono::system_clock::time_point timestamp;
  bool sessionEnded = false;

  // Identity and the ended mark; the other fields are not compared.
  bool operator==(const PromptItem& other) const {
    return id == other.id && sessionEnded == other.sessionEnded;
  }
};

struct PromptFilter {
  enum class Kind { policy, session, all };
  Kind kind = Kind::all;
  std::string value;  // the policy path or the session id

  static PromptFilter all() { return {}; }
  static PromptFilter policy(std::string path) { return {Kind::policy, std::move(path)}; }
  static PromptFilter session(std::string id) { return {Kind::session, std::move(id)}; }
  bool operator==(const PromptFilter&) const = default;
};

enum class SidebarGrouping { policy, session };

// "<policyPath>:<typeString>:<target>".
std::string promptKey(const std::string& policyPath, const Denial& denial);

// myproject for .../myproject/.tarn/policy.yml, shared for .../shared/policy.yml, else the file
// name without its extension.
std::string policyDisplayName(const std::string& path);

class PromptStore {
 public:
  enum class Field { prompts, highlightedPromptId, scrollToPromptId, filter };
  using Observer = std::function<void(Field)>;

  const std::vector<PromptItem>& prompts() const { return prompts_; }
  const std::optional<Uuid>& highlightedPromptId() const { return highlightedPromptId_; }
  const std::optional<Uuid>& scrollToPromptId() const { return scrollToPromptId_; }
  const PromptFilter& filter() const { return filter_; }
  SidebarGrouping sidebarGrouping() const { return sidebarGrouping_; }

  void setHighlightedPromptId(std::optional<Uuid> id);
  void setScrollToPromptId(std::optional<Uuid> id);
  void setFilter(PromptFilter filter);

  void add(const Uuid& id, const std::string& sessionId, const std::string& policyPath,
           const Denial& denial, bool sessionEnded);
  void remove(const Uuid& id);
  void markSessionEnded(const std::string& sessionId);

  std::vector<PromptItem> filteredPrompts() const;
  std::vector<std::string> uniquePolicyPaths() const;
  std::vector<std::string> uniqueSessionIds() const;
  std::optional<std::string> policyPathForSession(const std::string& sessionId) const;
  std::string sessionDisplayName(const std::string& sessionId) const;

  // Called after each change, with the field that changed; returns nothing to unsubscribe (the
  // store and its observers live as long as the app).
  void observe(Observer observer) { observers_.push_back(std::move(observer)); }

 private:
  void changed(Field field);

  std::vector<PromptItem> prompts_;
  std::optional<Uuid> highlightedPromptId_;
  std::optional<Uuid> scrollToPromptId_;
  PromptFilter filter_;
  SidebarGrouping sidebarGrouping_ = SidebarGrouping::policy;
  std::set<std::string> dedupeKeys_;
  std::vector<Observer> observers_;
};

}  // namespace tarn::app
