#pragma once

// Desktop notifications through the freedesktop notification service on the D-Bus session bus:
// a category's actions become notification actions, a repeated identifier replaces the
// notification it names (replaces_id), a withdrawal closes it, and ActionInvoked and
// NotificationClosed (dismissed by the user) become responses. Signals are accepted only from
// the connection that owns the notification service's name, and only for notifications this
// centre posted: another client of the bus cannot answer for the user.

#include <memory>
#include <optional>
#include <string>

#include "notifications/NotificationCenter.h"

namespace tarn::platform {

class FreedesktopCenterObject;

class FreedesktopNotificationCenter final : public NotificationCenter {
 public:
  // Create on the thread whose Qt event loop is to deliver responses (the main thread); the
  // responses run there. `busAddress`: a private bus instead of the session bus.
  explicit FreedesktopNotificationCenter(std::string appName,
                                         std::optional<std::string> busAddress = std::nullopt);
  ~FreedesktopNotificationCenter() override;

  // False when no bus could be reached; every request then fails and nothing hangs.
  bool busConnected() const;

  void setResponseHandler(ResponseHandler handler) override;
  void requestAuthorization(AuthorizationHandler handler) override;
  void setNotificationCategories(std::vector<NotificationCategory> categories) override;
  void add(NotificationRequest request, AddCompletion completion) override;
  void removeDeliveredNotifications(std::vector<std::string> identifiers) override;

 private:
  std::unique_ptr<FreedesktopCenterObject> impl_;
};

}  // namespace tarn::platform
