#pragma once

// Waiting on the widgets of a test that runs no event loop of its own.

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace tarn::app::testing
