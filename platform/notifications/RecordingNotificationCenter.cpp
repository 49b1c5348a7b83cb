/*
 * Keeps notifications in memory in place of a desktop: add() fills the delivered list, a
 * withdrawal takes from it, and respond() plays a user's choice through the stored handler. One
 * mutex guards the state shared by the two sides. The callbacks run on the calling thread after
 * the lock is released, so they may call back into the centre.
 */
#include "notifications/RecordingNotificationCenter.h"

#include <algorithm>

namespace tarn::platform {

void RecordingNotificationCenter::setResponseHandler(ResponseHandler handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

void RecordingNotificationCenter::requestAuthorization(AuthorizationHandler handler) {
  bool granted;
  {
    std::lock_guard guard(mutex_);
    granted = granted_;
  }
  if (handler) handler(granted, std::nullopt);
}

void RecordingNotificationCenter::setNotificationCategories(
    std::vector<NotificationCategory> categories) {
  std::lock_guard guard(mutex_);
  categories_ = std::move(categories);
}

void RecordingNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
  std::optional<std::string> error;
  {
    std::lock_guard guard(mutex_);
    // Recorded before the permission check, so posted() also holds refused requests.
    posted_.push_back(request);
    if (granted_) {
      // Erasing and then appending moves a replaced notification to the end: adding a, b, a leaves
      // b, a.
      std::erase_if(delivered_, [&](const auto& r) { return r.identifier == request.identifier; });
      delivered_.push_back(std::move(request));
    } else {
      error = "Notifications are not allowed";
    }
  }
  if (completion) completion(error);
}

void RecordingNotificationCenter::removeDeliveredNotifications(
    std::vector<std::string> identifiers) {
  std::lock_guard guard(mutex_);
  for (const auto& id : identifiers) {
    // Noted even when no delivered notification has this identifier.
    removed_.push_back(id);
    std::erase_if(delivered_, [&](const auto& r) { return r.identifier == id; });
  }
}

std::vector<NotificationRequest> RecordingNotificationCenter::delivered() const {
  std::lock_guard guard(mutex_);
  return delivered_;
}

std::vector<NotificationRequest> RecordingNotificationCenter::posted() const {
  std::lock_guard guard(mutex_);
  return posted_;
}

std::vector<NotificationCategory> RecordingNotificationCenter::categories() const {
  std::lock_guard guard(mutex_);
  return categories_;
}

std::vector<std::string> RecordingNotificationCenter::removedIdentifiers() const {
  std::lock_guard guard(mutex_);
  return removed_;
}

std::optional<NotificationRequest> RecordingNotificationCenter::deliveredWith(
    const std::string& identifier) const {
  std::lock_guard guard(mutex_);
  for (const auto& r : delivered_) {
    if (r.identifier == identifier) return r;
  }
  return std::nullopt;
}

bool RecordingNotificationCenter::respond(const std::string& identifier,
                                          const std::string& actionIdentifier) {
  ResponseHandler handler;
  std::optional<NotificationRequest> request;
  {
    std::lock_guard guard(mutex_);
    // Handler and request are copied under the lock, so the handler can run unlocked and may even
    // withdraw the notification it is answering.
    handler = handler_;
    for (const auto& r : delivered_) {
      if (r.identifier == identifier) request = r;
    }
  }
  if (!handler || !request) return false;
  bool completed = false;
  // The completion writes to a local of this call, so the handler has to call it before returning;
  // otherwise the result is false.
  handler(NotificationResponse{actionIdentifier, *request}, [&completed] { completed = true; });
  return completed;
}

}  // namespace tarn::platform
