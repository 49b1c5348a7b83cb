#pragma once

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tarn::agent {

// The tray item: the icon (or the title "tarn" where there is no icon) and its menu
// "Status: Active" (disabled), a separator, "Open Tarn" (Ctrl+O), "Quit TarnAgent" (Ctrl+Q).
// Menu items show no images.
class StatusItem {
 public:
  StatusItem(std::function<void()> openTarn, std::function<void()> quit);
  ~StatusItem();

  // False when the desktop has no tray; the agent then runs without one.
  bool show();
  QMenu& menu() { return *menu_; }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace tarn::agent
