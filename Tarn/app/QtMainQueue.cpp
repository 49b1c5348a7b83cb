#include "app/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace tarn::app {

void QtMainQueue::async(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Timers belong to the thread that starts them: start it on the main thread.
  async([delay, work = std::move(work)]() mutable {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
  });
}

bool QtMainQueue::isCurrent() const {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace tarn::app
