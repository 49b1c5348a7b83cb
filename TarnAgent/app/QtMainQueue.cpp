#include "app/QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>

namespace tarn::agent {

void QtMainQueue::async(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::after(std::chrono::milliseconds delay, std::function<void()> work) {
  // The timer is started on the main thread, whatever thread asks for it.
  async([delay, work = std::move(work)]() mutable {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
  });
}

}  // namespace tarn::agent
