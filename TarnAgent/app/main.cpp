// tarn-agent: the per-user notification agent. It serves the command-line program and the
// management app, shows denial notifications with actions and delivers overrides to the daemon.

#include <QApplication>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "AgentDaemonClient.h"
#include "AgentLog.h"
#include "AgentNotificationHandler.h"
#include "TarnShared/Identity.h"
#include "app/ManagementAppOpener.h"
#include "app/QtMainQueue.h"
#include "app/StatusItem.h"
#include "command_functions.h"
#include "notifications/FreedesktopNotificationCenter.h"
#include "telemetry_functions.h"

namespace {

using namespace tarn;
using namespace tarn::agent;

constexpr int kUpdateRefreshMs = 3600 * 1000;

// Without a display the agent still serves its sockets and delivers overrides.
void runHeadlessWithoutDisplay() {
  // One of these being set, even to an empty string, leaves the platform choice to Qt.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM")) {
    return;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

void refreshUpdateCacheInBackground() {
  // Runs on a pool thread so that a slow refresh does not hold up the event loop.
  QThreadPool::globalInstance()->start([] { bridge::refresh_update_cache(); });
}

std::string managementAppPath() {
  // Without a known installation the path becomes "/opt/tarn/bin/Tarn".
  auto installation = Installation::ofThisLibrary();
  return (installation ? installation->root : std::string("/opt/tarn")) + "/bin/Tarn";
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, whose constructor reads QT_QPA_PLATFORM.
  runHeadlessWithoutDisplay();
  QApplication::setAttribute(Qt::AA_DontShowIconsInMenus);
  QApplication app(argc, argv);
  // The agent lives without windows, so closing the last one, such as a dialog, must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  // The queue posts to QCoreApplication::instance(), so the application object has to exist before
  // anything uses it.
  auto mainQueue = std::make_shared<QtMainQueue>();
  auto opener = std::make_shared<ManagementAppOpener>(managementAppPath());
  auto center = std::make_shared<platform::FreedesktopNotificationCenter>("tarn-agent");
  auto handler = AgentNotificationHandler::create({mainQueue,
                                                   center,
                                                   AgentDaemonClient::create(mainQueue),
                                                   opener,
                                                   {},
                                                   {},
                                                   AgentPeerChecks::installed()});

  // Declared after app and so destroyed before it, as Qt widgets must be. The first callback holds
  // its own reference to the opener.
  StatusItem statusItem([opener] { opener->openApp(); }, [] { QCoreApplication::quit(); });
  if (!statusItem.show())
    mainLog().error("No system tray available: running without a status item");

  // Failure here ends the process with status 1, before the update refresh and telemetry begin. A
  // missing tray, by contrast, is only logged.
  if (auto started = handler->start(); !started) {
    mainLog().error("Cannot start the agent's services: " + started.error());
    // Said where the user who started it looks, too: the log may be the system's alone.
    std::fprintf(stderr, "tarn-agent: cannot start the agent's services: %s\n",
                 started.error().c_str());
    return 1;
  }

  // Refreshes once now because the timer first fires a full hour after its start.
  refreshUpdateCacheInBackground();
  QTimer updateTimer;
  QObject::connect(&updateTimer, &QTimer::timeout, [] { refreshUpdateCacheInBackground(); });
  updateTimer.start(kUpdateRefreshMs);

  bridge::telemetry_init(tarnVersion());
  bridge::telemetry_track_app_launched();
  mainLog().info("TarnAgent launched");
  // Work posted to the main queue during the setup above waits until this loop runs.
  return app.exec();
}
