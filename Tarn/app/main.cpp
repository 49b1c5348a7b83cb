// Tarn: the management app. Lists the pending prompts that the agent holds for a decision,
// checks and repairs the services, links the command; `Tarn --register-services` installs the
// services without a window.

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "AppLog.h"
#include "AppState.h"
#include "AuditLogScript.h"
#include "BackgroundWork.h"
#include "HeadlessInstaller.h"
#include "NotificationHandler.h"
#include "SetupModel.h"
#include "SingleInstance.h"
#include "TarnShared/Identity.h"
#include "app/MainWindow.h"
#include "app/QtMainQueue.h"

namespace {

using namespace tarn;
using namespace tarn::app;

// Without a detected installation the paths are built on /opt/tarn, so callers get a non-empty
// root either way.
std::string installRoot() {
  auto installation = Installation::ofThisLibrary();
  return installation ? installation->root : std::string("/opt/tarn");
}

// The service handles of one run, given either to the headless installer or to the setup page. The
// members are shared pointers because the handles also refer to each other: the daemon, the filter
// and the filter manager are built on the same runner, and the activation is built on the filter.
struct Services {
  std::shared_ptr<platform::PrivilegedRunner> runner;
  std::shared_ptr<platform::AppService> daemon;
  std::shared_ptr<platform::AppService> agent;
  std::shared_ptr<platform::AppService> filter;
  std::shared_ptr<platform::FilterManager> filterManager;
  std::shared_ptr<platform::ExtensionActivation> activation;
};

// The order matters: the runner must exist before the daemon, the filter and the filter manager
// receive it, and s.filter before the activation is made from it. The agent needs only the root,
// so it takes no privileged runner.
Services services(const std::string& root) {
  Services s;
  s.runner =
      std::make_shared<platform::SystemPrivilegedRunner>(platform::privilegedHelperPath(root));
  s.daemon = platform::systemAppService(root, platform::kDaemonServiceUnit, s.runner);
  s.agent = platform::agentAppService(root);
  s.filter = platform::systemAppService(root, platform::kFilterServiceUnit, s.runner);
  s.filterManager = platform::serviceFilterManager(root, s.runner);
  s.activation = platform::serviceExtensionActivation(s.filter);
  return s;
}

// Runs before any QApplication exists and never returns. _Exit ends the process with the
// installer's status without running static destructors or atexit handlers.
[[noreturn]] void runHeadless(const std::string& root) {
  const Services s = services(root);
  HeadlessDependencies deps{s.daemon, s.agent, s.activation, s.filterManager};
  const int status = runHeadlessInstall(deps, std::cout);
  // _Exit need not flush C++ streams, so report text still buffered in std::cout could be lost
  // without this.
  std::cout.flush();
  std::_Exit(status);
}

// Settings links name views of the original platform: here the setup page is that view.
void openAddress(const std::shared_ptr<AppState>& state, const std::string& address) {
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; an
  // address that merely contains the scheme further on goes to the desktop.
  if (address.rfind("x-apple.systempreferences:", 0) == 0) {
    state->setSelectedTab(AppTab::setup);
    return;
  }
  const QString text = QString::fromStdString(address);
  QDesktopServices::openUrl(text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text));
}

// The script is written first and then shown in a terminal. If the directory or the script cannot
// be had, the reason goes to the log and nothing opens.
void openAuditLogs(const std::string& root, const std::string& sessionId) {
  const auto directory = privateScriptDirectory();
  if (!directory) {
    appLog().error("Cannot write the audit-log script: " + directory.error());
    return;
  }
  const auto script = writeAuditLogScript(*directory, root + "/bin/tarn", sessionId);
  if (!script) {
    appLog().error("Cannot write the audit-log script: " + script.error());
    return;
  }
  const QString path = QString::fromStdString(*script);
  const QString terminal = QStandardPaths::findExecutable("x-terminal-emulator");
  if (!terminal.isEmpty()) {
    // The arguments go as a list without a shell, so a blank in the path does not split it.
    // Detached, the terminal outlives the app.
    QProcess::startDetached(terminal, {"-e", path});
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  }
}

void runHeadlessWithoutDisplay() {
  // Setting any one of these variables, even to an empty value, leaves the platform choice to Qt.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM")) {
    return;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    // Handled as soon as it is met: URLs collected so far are dropped and no other instance is
    // contacted. Other arguments beginning with '-' are left for QApplication.
    if (std::strcmp(argv[i], "--register-services") == 0) runHeadless(installRoot());
    if (argv[i][0] != '-') urls.emplace_back(argv[i]);
  }

  // One app per user: a second start hands its URLs to the first and ends.
  auto pendingURLs = std::make_shared<std::function<void(std::vector<std::string>)>>();
  // The claim comes before the window and the state exist, so the callback goes through a shared
  // slot that is filled further down. The check matters because calling an empty std::function
  // throws.
  auto claimed = SingleInstance::claim(
      [pendingURLs](std::vector<std::string> received) {
        if (*pendingURLs) (*pendingURLs)(std::move(received));
      },
      verifyXPCClient);
  if (!claimed) {
    if (forwardToRunningInstance(urls)) return 0;
    // No instance answers: this one runs, without the service (no runtime directory, say).
    appLog().error("Cannot serve other starts of the app: " + claimed.error());
  }

  // Must come before the QApplication, which picks its platform plugin from the environment while
  // it is constructed.
  runHeadlessWithoutDisplay();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarn");
  QApplication::setDesktopFileName("tarn");
  // Closing the window leaves the process running, so that a later start can bring the window back
  // through the slot above.
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string root = installRoot();
  const Services s = services(root);
  auto mainQueue = std::make_shared<QtMainQueue>();
  auto state = std::make_shared<AppState>();
  auto link = NotificationHandler::create({mainQueue});
  // The state is attached before connecting, so it is in place when the agent's first prompts
  // arrive.
  link->setAppState(state);
  link->connect();

  SetupModel::Dependencies setupDeps;
  setupDeps.mainQueue = mainQueue;
  // Not Qt's global pool: the painter waits on that one, and this work waits on the main thread.
  auto background = std::make_shared<BackgroundWork>();
  setupDeps.background = BackgroundWork::runner(background);
  setupDeps.daemon = std::make_shared<DaemonConnection>();
  setupDeps.agentLink = link;
  setupDeps.daemonService = s.daemon;
  setupDeps.agentService = s.agent;
  setupDeps.filterManager = s.filterManager;
  setupDeps.extensionActivation = s.activation;
  setupDeps.runner = s.runner;
  setupDeps.openURL = [state](const std::string& a) { openAddress(state, a); };
  auto setup = SetupModel::create(setupDeps);

  MainWindow window({state, link, setup, [state](const std::string& a) { openAddress(state, a); },
                     [root](const std::string& id) { openAuditLogs(root, id); }});
  window.show();
  appLog().info("Tarn.app launched, connecting to TarnAgent");

  auto activate = [&window] {
    window.showNormal();
    window.raise();
    window.activateWindow();
  };
  *pendingURLs = [mainQueue, state, activate](std::vector<std::string> received) {
    // Queued on the main queue because the work touches widgets, which Qt allows only on the GUI
    // thread. The lists are captured by value since the callback has returned by then.
    mainQueue->async([state, activate, received] {
      // A start without URLs reopens the window.
      if (received.empty()) activate();
      handleOpenURLs(*state, received, activate);
    });
  };
  // This start's own URLs take the same route as forwarded ones, but an empty list needs no
  // activation: the window has just been shown.
  mainQueue->async([state, activate, urls] { handleOpenURLs(*state, urls, activate); });

  QObject::connect(&app, &QCoreApplication::aboutToQuit, [link, setup] {
    link->disconnect();
    setup->stop();
  });
  const int status = app.exec();
  // Background work is waited for here so that none of it runs on while the window and the
  // application object are being destroyed.
  background->waitForDone();
  *pendingURLs = nullptr;
  return status;
}
