#pragma once

// Waiting on the widgets of a test that runs no event loop of its own.

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BackgroundWork.h"
#include "SetupModel.h"
#include "registration/FakeRegistration.h"

namespace tarn::app::testing {

// Processes events until `condition` holds or `limit` passes.
inline bool pump(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Without a running event loop, widgets given up with deleteLater go only when asked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void settle() {
  pump([] { return false; }, std::chrono::milliseconds(150));
}

// Waits for background work while the main thread goes on handling events.
inline void drain(BackgroundWork& background) {
  while (!background.waitForDone(std::chrono::milliseconds(20))) QCoreApplication::processEvents();
}

// A setup model's dependencies with every installed service faked and background work on the
// app's own threads, as the app runs it: a window's tests and screenshots need its setup tab, not
// a machine's services.
inline SetupModel::Dependencies fakedSetupDependencies(std::weak_ptr<BackgroundWork> background,
                                                       std::shared_ptr<MainQueue> main,
                                                       std::shared_ptr<NotificationHandler> link,
                                                       const std::string& daemonServiceName,
                                                       std::chrono::milliseconds daemonTimeout,
                                                       platform::CommandLinkPaths commandLink) {
  SetupModel::Dependencies deps;
  deps.mainQueue = std::move(main);
  deps.background = BackgroundWork::runner(std::move(background));
  deps.daemon = std::make_shared<DaemonConnection>(daemonServiceName, daemonTimeout);
  deps.agentLink = std::move(link);
  deps.daemonService = std::make_shared<platform::testing::FakeAppService>();
  deps.agentService = std::make_shared<platform::testing::FakeAppService>();
  deps.filterManager = std::make_shared<platform::testing::FakeFilterManager>();
  deps.extensionActivation = std::make_shared<platform::testing::FakeExtensionActivation>();
  deps.runner = std::make_shared<platform::testing::RecordingRunner>();
  deps.commandLink = std::move(commandLink);
  return deps;
}

}  // namespace tarn::app::testing
