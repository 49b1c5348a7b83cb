#pragma once

// The app's single state object: the selected tab, whether the setup page's first report has
// been taken into account, and the prompt store. Main thread only.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "PromptStore.h"
#include "Uuid.h"

namespace tarn::app {

enum class AppTab { policies, sessions, setup };

class AppState {
 public:
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  AppTab selectedTab() const { return selectedTab_; }
  // Every assignment counts as a change, also of the same value.
  void setSelectedTab(AppTab tab);
  bool hasPickedInitialTab() const { return hasPickedInitialTab_; }
  PromptStore& promptStore() { return promptStore_; }

  // Resets the filter, highlights and scrolls to the prompt when the store holds it (or once it
  // arrives: an app started for a prompt has not heard from the agent yet), and shows the
  // policies tab.
  void navigateToPrompt(const Uuid& id);
  // The setup page's reports: only the first one may switch to the setup tab, and not after a
  // prompt was asked for.
  void pickInitialTab(bool allOK);

  void observeSelectedTab(std::function<void(AppTab)> observer) {
    tabObservers_.push_back(std::move(observer));
  }

 private:
  AppTab selectedTab_ = AppTab::policies;
  bool hasPickedInitialTab_ = false;
  bool navigatedToPrompt_ = false;
  std::optional<Uuid> awaitedPrompt_;  // asked for before the store held it
  PromptStore promptStore_;
  std::vector<std::function<void(AppTab)>> tabObservers_;
};

// The prompt id of "tarn://prompt/<uuid>[/...]": exact scheme and host, the second path
// component a UUID. Anything else is none.
std::optional<Uuid> promptIdFromURL(std::string_view url);

// The app's handling of opened URLs: each accepted one activates the app and navigates.
void handleOpenURLs(AppState& state, const std::vector<std::string>& urls,
                    const std::function<void()>& activate);

}  // namespace tarn::app
