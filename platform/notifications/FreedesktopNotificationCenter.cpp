/*
 * Shows desktop notifications over D-Bus and reports back what the user did with them. The public
 * methods queue their work to one QObject, which needs a running event loop on the thread that
 * created it. That object keeps an entry under each caller's identifier and a second map from the
 * server's id back to it. The reply to Notify fills in the id, and the server's signals are traced
 * through both maps to the original request. Categories and the response handler skip the queue
 * and are set at once under a mutex.
 */
#include "notifications/FreedesktopNotificationCenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "log/Log.h"

namespace tarn::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The reason the notification specification gives for a dismissal by the user.
constexpr uint kClosedByUser = 2;

const Logger& log() {
  static const Logger logger("xyz.quorlin.tarn.agent", "notifications");
  return logger;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Qt returns the existing connection for a name already in use, so each centre with its own
// address needs a new one.
std::atomic<int> connectionCounter{0};

}  // namespace

// Lives on the thread that created the centre; every D-Bus exchange runs there.
class FreedesktopCenterObject : public QObject {
  Q_OBJECT

 public:
  using AuthorizationHandler = NotificationCenter::AuthorizationHandler;
  using AddCompletion = NotificationCenter::AddCompletion;
  using ResponseHandler = NotificationCenter::ResponseHandler;

  FreedesktopCenterObject(std::string appName, std::optional<std::string> busAddress)
      : appName_(std::move(appName)),
        bus_(busAddress ? QDBusConnection::connectToBus(
                              q(*busAddress),
                              QStringLiteral("tarn-notifications-%1").arg(++connectionCounter))
                        : QDBusConnection::sessionBus()) {
    // Without a bus no signals are hooked up, and later requests report an error through their
    // callbacks instead of throwing.
    if (!bus_.isConnected()) {
      log().error("No D-Bus session bus: desktop notifications are unavailable");
      return;
    }
    // Every sender is let through here and checked in the slot, so that a forged signal is
    // refused by name rather than by the bus daemon's matching.
    bus_.connect(QString(), kPath, kInterface, "ActionInvoked", this,
                 SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    bus_.connect(QString(), kPath, kInterface, "NotificationClosed", this,
                 SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
  }

  bool connected() const { return bus_.isConnected(); }

  // Queued even when called on the centre's own thread, so no callback runs inside the caller's
  // call. Work still queued when this object is destroyed is discarded by Qt, which is why the
  // callers can capture a bare pointer to it.
  void post(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
  }

  void requestAuthorization(AuthorizationHandler handler) {
    if (!connected()) {
      if (handler) handler(false, "Not connected to the D-Bus session bus");
      return;
    }
    // There is no permission to ask for here. Any answer to this call shows that a server is
    // running, which counts as granted, and the list of capabilities itself is not read.
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [handler](QDBusPendingCallWatcher* w) {
              // The watcher is in the middle of emitting this signal, so it must not be deleted on
              // the spot.
              w->deleteLater();
              if (!handler) return;
              if (w->isError()) {
                handler(false, w->error().message().toStdString());
              } else {
                handler(true, std::nullopt);
              }
            });
  }

  // Sends a new notification, or replaces the one already shown under the same identifier. The
  // completion runs when the server replies, in delivered().
  void add(NotificationRequest request, AddCompletion completion) {
    if (!connected()) {
      if (completion) completion("Not connected to the D-Bus session bus");
      return;
    }
    QStringList actions;
    bool waitsForAnswer = false;
    {
      // The categories can be replaced from another thread, so all that is needed from them is
      // copied into the list before the lock ends.
      std::lock_guard guard(mutex_);
      auto category = categories_.find(request.content.categoryIdentifier);
      if (category != categories_.end()) {
        // The action that brings the application forward is the default one (a click on the
        // notification), under its own title: no second button that does the same.
        const auto forward = std::find_if(category->second.begin(), category->second.end(),
                                          [](const NotificationAction& a) { return a.foreground; });
        // The list alternates keys and labels. With Allow and a foreground Show in the category,
        // it becomes the default key, "Show", Allow's identifier, "Allow".
        actions << kNotificationDefaultActionIdentifier
                << (forward != category->second.end() ? q(forward->title) : QString("Open"));
        for (const auto& a : category->second) {
          // Elements are compared by address, so only the first foreground action is left out; a
          // second one still gets its button. With no foreground action, all are listed and the
          // default is "Open".
          if (forward == category->second.end() || &a != &*forward) {
            actions << q(a.identifier) << q(a.title);
          }
        }
        waitsForAnswer = true;
      }
    }
    // Creates the entry on first use with a server id of 0, which tells the server to replace
    // nothing. If the server then names it 7, the next add under this identifier sends 7.
    auto& entry = byIdentifier_[request.identifier];
    const uint replaces = entry.serverId;
    // Adding again overrides a withdrawal still waiting for the server's reply, and lets the new
    // content be answered although the old one was.
    entry.withdrawn = false;
    entry.answered = false;
    entry.request = request;
    QVariantMap hints;
    if (!request.content.sound) hints.insert("suppress-sound", true);
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // Order and types must match Notify's signature, as D-Bus derives it from the C++ types: the
    // id has to be a uint and the timeout an int. The empty string is the icon. A timeout of 0
    // means never, -1 the server's default.
    message << q(appName_) << replaces << QString() << q(request.content.title)
            << q(request.content.body) << actions
            << hints
            // One that asks for an answer stays until answered, dismissed or withdrawn.
            << (waitsForAnswer ? 0 : -1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    // The lambda keeps the identifier rather than a reference to the entry, which may be erased
    // before the reply arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier = request.identifier, replaces,
             completion = std::move(completion)](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              QDBusPendingReply<uint> reply = *w;
              delivered(identifier, replaces, reply, completion);
            });
  }

  void remove(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
      auto it = byIdentifier_.find(identifier);
      if (it == byIdentifier_.end()) continue;
      if (it->second.serverId == 0) {
        it->second.withdrawn = true;  // closed as soon as the server names it
        continue;
      }
      // Both maps forget the id at once, so the server's later NotificationClosed finds nothing
      // and a withdrawal is never reported as a dismissal.
      close(it->second.serverId);
      byServerId_.erase(it->second.serverId);
      byIdentifier_.erase(it);
    }
  }

  void setCategories(std::vector<NotificationCategory> categories) {
    std::lock_guard guard(mutex_);
    // The new set replaces the old one whole, and of two categories with one identifier the later
    // wins. Notifications already sent keep the actions they were sent with.
    categories_.clear();
    for (auto& c : categories) categories_[c.identifier] = std::move(c.actions);
  }

  void setHandler(ResponseHandler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
  }

 public slots:
  void onActionInvoked(uint id, const QString& key, const QDBusMessage& message) {
    if (!fromServer(message)) return;
    auto it = byServerId_.find(id);
    if (it == byServerId_.end()) return;
    auto entry = byIdentifier_.find(it->second);
    if (entry == byIdentifier_.end() || entry->second.answered) return;
    // The entry stays until the server reports the close. The flag makes a second action count for
    // nothing and keeps that close from being taken for a dismissal.
    entry->second.answered = true;
    respond(key.toStdString(), entry->second.request);
  }

  void onNotificationClosed(uint id, uint reason, const QDBusMessage& message) {
    if (!fromServer(message)) return;
    auto it = byServerId_.find(id);
    if (it == byServerId_.end()) return;
    auto entry = byIdentifier_.find(it->second);
    std::optional<NotificationRequest> dismissed;
    if (entry != byIdentifier_.end()) {
      // The request is copied because the entry is erased next. A close for another reason, such
      // as expiry, clears the maps without telling the handler.
      if (reason == kClosedByUser && !entry->second.answered) dismissed = entry->second.request;
      byIdentifier_.erase(entry);
    }
    byServerId_.erase(it);
    // Reported last, when both maps have already forgotten the notification.
    if (dismissed) respond(kNotificationDismissActionIdentifier, *dismissed);
  }

 private:
  struct Entry {
    uint serverId = 0;  // 0 while the server has not answered
    bool withdrawn = false;
    bool answered = false;
    NotificationRequest request;
  };

  // True only for the connection that owns the service name now.
  bool fromServer(const QDBusMessage& message) {
    // Asked anew for each signal, as the server may restart under another connection. The result
    // is a unique name such as :1.42, the same form in which a signal carries its sender, so the
    // two can be compared. The call waits for the bus daemon's answer.
    const QString owner = bus_.interface()->serviceOwner(kService).value();
    if (owner.isEmpty() || message.service() != owner) {
      log().error(std::string("Ignoring a notification signal from " +
                              message.service().toStdString() +
                              ", which does not own the notification service"));
      return false;
    }
    return true;
  }

  // Settles the maps once Notify has been answered. The entry may have changed since the call:
  // withdrawn, erased, or given an id by another reply.
  void delivered(const std::string& identifier, uint replaced, const QDBusPendingReply<uint>& reply,
                 const AddCompletion& completion) {
    auto it = byIdentifier_.find(identifier);
    if (reply.isError()) {
      // The entry goes only if its id is still the one this call was to replace. If that was 0 and
      // another reply has since set 7, the entry belongs to that notification and stays.
      if (it != byIdentifier_.end() && it->second.serverId == replaced) {
        if (replaced != 0) byServerId_.erase(replaced);
        byIdentifier_.erase(it);
      }
      if (completion) completion(reply.error().message().toStdString());
      return;
    }
    const uint id = reply.value();
    if (it != byIdentifier_.end()) {
      // The server may give a replacement a new id. If 7 became 9, signals for 7 must no longer
      // lead to this identifier.
      if (it->second.serverId != 0 && it->second.serverId != id) {
        byServerId_.erase(it->second.serverId);
      }
      it->second.serverId = id;
      byServerId_[id] = identifier;
      // remove() came before the id was known and could only leave this mark. The notification is
      // closed now, and the completion still reports success because it was delivered.
      if (it->second.withdrawn) {
        close(id);
        byServerId_.erase(id);
        byIdentifier_.erase(it);
      }
    } else {
      // This happens when a replacement was on its way while the entry, whose id was already
      // known, was removed. Without the close, the replacement would stay on screen with no entry
      // to trace it.
      close(id);  // withdrawn and forgotten meanwhile
    }
    if (completion) completion(std::nullopt);
  }

  void close(uint id) {
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    message << id;
    // The reply is not watched, so a failed close goes unnoticed.
    bus_.asyncCall(message);
  }

  void respond(std::string action, NotificationRequest request) {
    ResponseHandler handler;
    {
      std::lock_guard guard(mutex_);
      // Copied under the lock but called outside it, so a handler may set another handler without
      // deadlocking on the mutex.
      handler = handler_;
    }
    if (handler) handler(NotificationResponse{std::move(action), std::move(request)}, [] {});
  }

  const std::string appName_;
  QDBusConnection bus_;
  std::mutex mutex_;  // guards the categories and the handler, set from other threads
  std::map<std::string, std::vector<NotificationAction>> categories_;
  ResponseHandler handler_;
  // On the centre's thread only.
  std::map<std::string, Entry> byIdentifier_;
  std::map<uint, std::string> byServerId_;
};

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string appName,
                                                             std::optional<std::string> busAddress)
    : impl_(std::make_unique<FreedesktopCenterObject>(std::move(appName), std::move(busAddress))) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

bool FreedesktopNotificationCenter::busConnected() const { return impl_->connected(); }

void FreedesktopNotificationCenter::setResponseHandler(ResponseHandler handler) {
  // Takes effect at once, without waiting for work that is already queued.
  impl_->setHandler(std::move(handler));
}

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationHandler handler) {
  auto* impl = impl_.get();
  impl->post([impl, handler = std::move(handler)] { impl->requestAuthorization(handler); });
}

void FreedesktopNotificationCenter::setNotificationCategories(
    std::vector<NotificationCategory> categories) {
  // Not queued either, whereas add() is: a category set right after add() may still apply to that
  // request, because its actions are looked up only when it runs.
  impl_->setCategories(std::move(categories));
}

void FreedesktopNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
  auto* impl = impl_.get();
  // The lambda is mutable because it moves its captures on, which is fine as it runs once.
  impl->post([impl, request = std::move(request), completion = std::move(completion)]() mutable {
    impl->add(std::move(request), std::move(completion));
  });
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(
    std::vector<std::string> identifiers) {
  auto* impl = impl_.get();
  impl->post([impl, identifiers = std::move(identifiers)] { impl->remove(identifiers); });
}

}  // namespace tarn::platform

#include "FreedesktopNotificationCenter.moc"
