#pragma once

// A notification server for tests: it owns org.freedesktop.Notifications on a (private) bus,
// serves it from a thread of its own, records what clients post and close, and lets a test act
// as the user (choose an action, dismiss). `sendForgedActionInvoked` plays another client of the
// bus that emits the server's signal without owning its name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::platform {

struct ShownNotification {
  std::uint32_t id = 0;
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  std::int32_t expireTimeout = -1;   // ms; 0 never, -1 the server's default
  bool open = true;                  // false once closed by the client or the user
};

class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(std::string busAddress);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // True once the name is owned.
  bool registered() const;
  // Every Notify in order (a replacement is listed again under the id it replaced).
  std::vector<ShownNotification> notifications() const;
  std::vector<ShownNotification> openNotifications() const;
  std::optional<ShownNotification> latest() const;
  // Ids closed through CloseNotification.
  std::vector<std::uint32_t> closedByClient() const;

  // As the user: emits ActionInvoked (the notification then closes) or NotificationClosed with
  // the reason "dismissed by the user".
  void invokeAction(std::uint32_t id, const std::string& key);
  void dismiss(std::uint32_t id);

  // While held, Notify is recorded but not answered, as a slow server would; the release
  // answers every held call in order.
  void holdReplies();
  void releaseReplies();

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// From a connection of its own, emits ActionInvoked as if it were the server.
void sendForgedActionInvoked(const std::string& busAddress, std::uint32_t id,
                             const std::string& key);

}  // namespace tarn::platform
