#pragma once

// The app's one window: on the left the three tab buttons over the tab's content (the prompts
// sidebar for Policies and Sessions, the setup page for Setup), on the right the prompts list.
// The Setup tab hides the right pane and narrows the window to the left pane; leaving it brings
// the pane back at its former width. Widgets carry object names, so tests find them.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "AppState.h"
#include "NotificationHandler.h"
#include "SetupModel.h"

class QMenu;
class QSplitter;
class QStackedWidget;

namespace tarn::app {

struct WindowDependencies {
  std::shared_ptr<AppState> state;
  std::shared_ptr<NotificationHandler> agentLink;
  std::shared_ptr<SetupModel> setup;
  // Opens an address: a file, a settings link (shown as the setup page on Linux).
  std::function<void(const std::string&)> openURL;
  // Writes and opens the audit-log script of a session.
  std::function<void(const std::string&)> openAuditLogs;
};

class MainWindow : public QWidget {
 public:
  static constexpr int kMinimumSidebarWidth = 340;
  static constexpr int kDetailMinimumWidth = 420;

  explicit MainWindow(WindowDependencies dependencies);

  // Applies the selected tab to the panes and the window's width.
  void applySelectedTab();
  int savedDetailWidth() const { return savedDetailWidth_; }

 private:
  WindowDependencies deps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the state outlives the window
  QSplitter* splitter_ = nullptr;
  QWidget* detail_ = nullptr;
  QStackedWidget* tabContent_ = nullptr;
  int savedDetailWidth_ = 420;
};

// The context menus, built apart so that tests can read their items.
QMenu* promptRowMenu(QWidget* parent, AppState& state, const PromptItem& item);
QMenu* sidebarRowMenu(QWidget* parent, const std::string& policyPath,
                      const std::optional<std::string>& sessionId,
                      const std::function<void(const std::string&)>& openURL,
                      const std::function<void(const std::string&)>& openAuditLogs);

// "Write File" for a file write, "Network Request", ... as the prompt rows title them.
std::string promptTitle(const Denial& denial);
// The symbol name of the kind's icon ("doc.fill", "network", ...).
std::string promptSymbol(const Denial& denial);

}  // namespace tarn::app
