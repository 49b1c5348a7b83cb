#pragma once

// Desktop notifications as the agent uses them: categories of actions, requests identified by a
// text (posting an identifier again replaces the delivered notification), withdrawal, and the
// user's response. Free of any toolkit type, so the agent's logic links without one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::platform {

// The response when the notification itself was clicked, and when the user closed it.
inline constexpr const char* kNotificationDefaultActionIdentifier = "default";
inline constexpr const char* kNotificationDismissActionIdentifier = "dismiss";

struct NotificationAction {
  std::string identifier;
  std::string title;
  bool foreground = false;  // brings the application forward when chosen
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
};

struct NotificationContent {
  std::string title;
  std::string body;
  std::string categoryIdentifier;  // empty: no actions
  std::string threadIdentifier;    // groups related notifications
  bool sound = false;              // the default notification sound
  nlohmann::json userInfo = nlohmann::json::object();
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
};

struct NotificationResponse {
  std::string actionIdentifier;
  NotificationRequest request;
};

class NotificationCenter {
 public:
  using ResponseHandler =
      std::function<void(const NotificationResponse& response, std::function<void()> completion)>;
  using AuthorizationHandler =
      std::function<void(bool granted, std::optional<std::string> errorDescription)>;
  using AddCompletion = std::function<void(std::optional<std::string> errorDescription)>;

  virtual ~NotificationCenter() = default;

  // Where the user's responses go; set before the first request is posted.
  virtual void setResponseHandler(ResponseHandler handler) = 0;
  // Answers later, on a thread of the centre's choosing.
  virtual void requestAuthorization(AuthorizationHandler handler) = 0;
  virtual void setNotificationCategories(std::vector<NotificationCategory> categories) = 0;
  // Delivers now; a request whose identifier was delivered before replaces that notification.
  // Callable from any thread; the completion runs later.
  virtual void add(NotificationRequest request, AddCompletion completion) = 0;
  // Withdraws delivered notifications; unknown identifiers are ignored. Any thread.
  virtual void removeDeliveredNotifications(std::vector<std::string> identifiers) = 0;
};

}  // namespace tarn::platform
