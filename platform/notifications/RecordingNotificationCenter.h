#pragma once

// An in-process notification centre for tests: it keeps what was delivered (a repeated
// identifier replaces, a withdrawal removes) and lets a test answer as the user.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notifications/NotificationCenter.h"

namespace tarn::platform {

class RecordingNotificationCenter final : public NotificationCenter {
 public:
  void setResponseHandler(ResponseHandler handler) override;
  void requestAuthorization(AuthorizationHandler handler) override;
  void setNotificationCategories(std::vector<NotificationCategory> categories) override;
  void add(NotificationRequest request, AddCompletion completion) override;
  void removeDeliveredNotifications(std::vector<std::string> identifiers) override;

  // Test side.
  std::vector<NotificationRequest> delivered() const;  // oldest first
  std::vector<NotificationRequest> posted() const;     // every add, in order
  std::vector<NotificationCategory> categories() const;
  std::vector<std::string> removedIdentifiers() const;
  std::optional<NotificationRequest> deliveredWith(const std::string& identifier) const;
  // Answers as the user; returns once the handler called its completion (or false without one).
  bool respond(const std::string& identifier, const std::string& actionIdentifier);
  void refuseAuthorization() { granted_ = false; }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  ResponseHandler handler_;
  std::vector<NotificationRequest> delivered_;
  std::vector<NotificationRequest> posted_;
  std::vector<NotificationCategory> categories_;
  std::vector<std::string> removed_;
  bool granted_ = true;
};

}  // namespace tarn::platform
