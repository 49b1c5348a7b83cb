/*
 * Answers notification calls on a test bus and keeps a record of them for the test to read. A
 * QObject on a thread of its own receives the D-Bus calls. The test's side either copies the
 * recorded lists under the object's mutex or runs a step on that thread and waits for it to
 * finish. Those waiting calls must come from another thread, since a blocking call to one's own
 * thread deadlocks. The constructor and destructor use the same means to set up and take down the
 * bus connection there.
 */
#include "notifications/FakeNotificationServer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <mutex>

namespace tarn::platform {
namespace {
// Shared by servers and forgers. Qt hands back the existing connection for a name already in use,
// so each one needs a fresh name.
std::atomic<int> serverCounter{0};
}

// The served object, on the server's thread.
class FakeNotificationService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  mutable std::mutex mutex;  // guards the two lists
  std::vector<ShownNotification> shown;
  std::vector<std::uint32_t> closed;
  bool holding = false;  // on the server's thread, as the two below
  // Each unanswered call with the id it will be told.
  std::vector<std::pair<QDBusMessage, uint>> held;

 public slots:
  // A replacement keeps the id it names; otherwise ids count up from 1, as 0 means "replaces
  // nothing". For example, a first call gets 1, and a second with replacesId 1 is listed as a new
  // record, again with id 1.
  uint Notify(const QString& appName, uint replacesId, const QString& /*icon*/,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& /*hints*/, int timeout) {
    std::lock_guard guard(mutex);
    ShownNotification n;
    n.id = replacesId != 0 ? replacesId : nextId_++;
    n.appName = appName.toStdString();
    n.replacesId = replacesId;
    n.summary = summary.toStdString();
    n.body = body.toStdString();
    for (const auto& a : actions) n.actions.push_back(a.toStdString());
    n.expireTimeout = timeout;
    // The older records under this id are no longer on show, so at most one record per id stays
    // open.
    for (auto& s : shown) {
      if (s.id == n.id) s.open = false;
    }
    shown.push_back(std::move(n));
    if (holding) {
      // With a delayed reply Qt does not send the return value below; the copied message lets
      // release() answer later.
      setDelayedReply(true);
      held.emplace_back(message(), shown.back().id);
    }
    return shown.back().id;
  }
  void CloseNotification(uint id) {
    // markClosed takes the mutex itself and std::mutex is not recursive, so it must run before the
    // lock below is taken.
    bool wasOpen = markClosed(id);
    {
      std::lock_guard guard(mutex);
      // Recorded even for an id that is unknown or already closed, whereas the signal goes out
      // only if something was open. Reason 3 stands for a close by this call.
      closed.push_back(id);
    }
    if (wasOpen) emit NotificationClosed(id, 3);
  }
  QStringList GetCapabilities() { return {"actions", "body"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "tarn-tests";
    version = "1";
    specVersion = "1.2";
    return "fake";
  }

  void userAction(uint id, const QString& key) {
    // The action goes out before the close, since a client may forget the id once it hears that
    // the notification is closed.
    emit ActionInvoked(id, key);
    if (markClosed(id)) emit NotificationClosed(id, 2);
  }
  void release(const QString& connectionName) {
    // This looks up the open connection by its name; it does not make a new one.
    auto bus = QDBusConnection(connectionName);
    for (const auto& [call, id] : held) bus.send(call.createReply(QVariant::fromValue(id)));
    held.clear();
    holding = false;
  }
  void userDismiss(uint id) {
    if (markClosed(id)) emit NotificationClosed(id, 2);
  }

 signals:
  void ActionInvoked(uint id, const QString& actionKey);
  void NotificationClosed(uint id, uint reason);

 private:
  // Returns true only for the call that closes an open record, which keeps NotificationClosed from
  // being sent twice for it.
  bool markClosed(uint id) {
    std::lock_guard guard(mutex);
    bool wasOpen = false;
    for (auto& s : shown) {
      if (s.id == id && s.open) {
        s.open = false;
        wasOpen = true;
      }
    }
    return wasOpen;
  }
  uint nextId_ = 1;
};

// The fields are written on the server's thread while the constructor waits, so they can be read
// without a lock once it has returned.
struct FakeNotificationServer::Thread {
  QThread thread;
  FakeNotificationService* service = nullptr;
  QString connectionName;
  bool registered = false;
};

FakeNotificationServer::FakeNotificationServer(std::string busAddress)
    : thread_(std::make_unique<Thread>()) {
  thread_->connectionName = QStringLiteral("tarn-fake-notification-server-%1").arg(++serverCounter);
  thread_->thread.start();
  auto* t = thread_.get();
  // A functor runs on the thread of its context object. The service does not exist yet, so a
  // throwaway object is moved over to carry the setup there.
  auto* starter = new QObject;
  starter->moveToThread(&t->thread);
  QMetaObject::invokeMethod(
      starter,
      [t, starter, address = QString::fromStdString(busAddress)] {
        // Created here rather than in the constructor's thread, so that it belongs to the server's
        // thread and its slots run there.
        t->service = new FakeNotificationService;
        auto bus = QDBusConnection::connectToBus(address, t->connectionName);
        // The object is registered before the name is taken, so whoever sees the name finds
        // something to call. A failure at any step leaves registered false.
        t->registered = bus.isConnected() &&
                        bus.registerObject(
                            "/org/freedesktop/Notifications", t->service,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                        bus.registerService("org.freedesktop.Notifications");
        delete starter;
      },
      Qt::BlockingQueuedConnection);
}

FakeNotificationServer::~FakeNotificationServer() {
  auto* t = thread_.get();
  auto* stopper = new QObject;
  stopper->moveToThread(&t->thread);
  // The connection goes first, so no call can arrive for a deleted service, and both go on the
  // thread that made them. Only then is the thread stopped and waited for, since destroying a
  // running QThread aborts the program.
  QMetaObject::invokeMethod(
      stopper,
      [t, stopper] {
        QDBusConnection::disconnectFromBus(t->connectionName);
        delete t->service;
        delete stopper;
      },
      Qt::BlockingQueuedConnection);
  t->thread.quit();
  t->thread.wait();
}

bool FakeNotificationServer::registered() const { return thread_->registered; }

std::vector<ShownNotification> FakeNotificationServer::notifications() const {
  std::lock_guard guard(thread_->service->mutex);
  return thread_->service->shown;
}

std::vector<ShownNotification> FakeNotificationServer::openNotifications() const {
  std::vector<ShownNotification> open;
  // This works on a copy, so the mutex is not held during the filtering.
  for (auto& n : notifications()) {
    if (n.open) open.push_back(n);
  }
  return open;
}

std::optional<ShownNotification> FakeNotificationServer::latest() const {
  auto all = notifications();
  if (all.empty()) return std::nullopt;
  // The last one posted, whether still open or not.
  return all.back();
}

std::vector<std::uint32_t> FakeNotificationServer::closedByClient() const {
  std::lock_guard guard(thread_->service->mutex);
  return thread_->service->closed;
}

// Returns once the signals have been emitted; the client may still have to receive and handle
// them.
void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& key) {
  auto* s = thread_->service;
  QMetaObject::invokeMethod(
      s, [s, id, key = QString::fromStdString(key)] { s->userAction(id, key); },
      Qt::BlockingQueuedConnection);
}

void FakeNotificationServer::dismiss(std::uint32_t id) {
  auto* s = thread_->service;
  QMetaObject::invokeMethod(
      s, [s, id] { s->userDismiss(id); }, Qt::BlockingQueuedConnection);
}

void FakeNotificationServer::holdReplies() {
  auto* s = thread_->service;
  // Set on the service's thread, where Notify reads it, so the flag needs no lock.
  QMetaObject::invokeMethod(
      s, [s] { s->holding = true; }, Qt::BlockingQueuedConnection);
}

void FakeNotificationServer::releaseReplies() {
  auto* s = thread_->service;
  QMetaObject::invokeMethod(
      s, [s, name = thread_->connectionName] { s->release(name); }, Qt::BlockingQueuedConnection);
}

void sendForgedActionInvoked(const std::string& busAddress, std::uint32_t id,
                             const std::string& key) {
  const QString name = QStringLiteral("tarn-forger-%1").arg(++serverCounter);
  {
    // The inner block drops this handle before the name is disconnected, because a connection
    // stays open while handles to it remain.
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
    // Path, interface and member match the real signal. Only the sender's unique bus name differs,
    // and that is what a receiver has to check.
    auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "ActionInvoked");
    signal << static_cast<uint>(id) << QString::fromStdString(key);
    bus.send(signal);
    bus.interface()->serviceOwner("org.freedesktop.DBus");  // a round trip: the signal is out
  }
  QDBusConnection::disconnectFromBus(name);
}

}  // namespace tarn::platform

#include "FakeNotificationServer.moc"
