/*
 * Builds the tray menu in the constructor and touches the desktop's tray in show(), so the menu
 * exists even where there is no tray. A click runs a copy of the callback the owner passed in.
 */
#include "app/StatusItem.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "AgentLog.h"

namespace tarn::agent {

StatusItem::StatusItem(std::function<void()> openTarn, std::function<void()> quit)
    : menu_(std::make_unique<QMenu>()) {
  auto* status = menu_->addAction("Status: Active");
  status->setEnabled(false);
  menu_->addSeparator();
  auto* open = menu_->addAction("Open Tarn");
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  QObject::connect(open, &QAction::triggered, [openTarn] { openTarn(); });
  auto* quitAction = menu_->addAction("Quit TarnAgent");
  quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quitAction, &QAction::triggered, [quit] { quit(); });
  for (auto* action : menu_->actions()) action->setIconVisibleInMenu(false);
}

// Defaulted here because the header only forward-declares QMenu and QSystemTrayIcon, and
// unique_ptr needs the complete types to delete them.
StatusItem::~StatusItem() = default;

bool StatusItem::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  QIcon icon = QIcon::fromTheme("tarn-agent");
  tray_ = std::make_unique<QSystemTrayIcon>();
  if (icon.isNull()) {
    // No artwork installed: the item shows the word "tarn".
    QPixmap pixmap(64, 64);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, "tarn");
    painter.end();
    icon = QIcon(pixmap);
  }
  tray_->setIcon(icon);
  tray_->setToolTip("tarn");
  // The tray icon does not take ownership of the menu. tray_ is declared after menu_, so it is
  // destroyed first and does not outlive it.
  tray_->setContextMenu(menu_.get());
  tray_->show();
  return true;
}

}  // namespace tarn::agent
