/*
 * Turns refused operations into user notifications, and the answers to those into overrides for
 * the daemon. handleDenial() stores a denial, holds back repeats and feeds the batcher, whose
 * finished batches hop to the main queue for display. denialNotificationRequest() packs what an
 * action needs into userInfo, and handleNotificationResponse() later works from that, so writer
 * and reader must agree on the key names. An allow answer clears the stored prompt and goes to the
 * daemon client, whose final failures come back as an error notification. create() wires the
 * callbacks and must come before start(), which opens the listeners last.
 */
#include "AgentNotificationHandler.h"

#include <fmt/format.h>

#include "AgentLog.h"
#include "AgentXPCServices.h"
#include "OverrideRules.h"
#include "TarnShared/NotificationFormatter.h"

namespace tarn::agent {
namespace {

using platform::NotificationRequest;

// Registered as button ids in setupNotifications() and compared with the reported action in
// handleNotificationResponse(); both must use the same strings.
constexpr const char* kAllowOnce = "ALLOW_ONCE";
constexpr const char* kAllowSession = "ALLOW_SESSION";
constexpr const char* kAllowAlways = "ALLOW_ALWAYS";
constexpr const char* kViewDetails = "VIEW_DETAILS";
constexpr const char* kDismiss = "DISMISS";
constexpr const char* kPromptURLPrefix = "tarn://prompt/";

// Rebuilt from the same three parts when the notification is to be removed, so it may hold nothing
// that varies between showing and removal. Policy "/p", type "t" and target "x" give
// "denial:/p:t:x".
std::string singleIdentifier(const std::string& policyPath, const std::string& type,
                             const std::string& target) {
  return "denial:" + policyPath + ":" + type + ":" + target;
}

// Depends on the policy alone, so a batch can be withdrawn without knowing which denials it held.
std::string batchIdentifier(const std::string& policyPath) { return "denial-batch:" + policyPath; }

// A missing key, a null and a value of another type all come back as nullopt, so a null
// denialOperation reads the same as an absent one.
std::optional<std::string> textAt(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What an allow action needs of one denial.
nlohmann::json denialDetails(const Denial& denial) {
  nlohmann::json info = nlohmann::json::object();
  info["denial_type"] = denial.typeString();
  info["denialTarget"] = denial.target();
  auto operation = denial.operation();
  info["denialOperation"] = operation ? nlohmann::json(*operation) : nlohmann::json(nullptr);
  if (const auto* exec = std::get_if<ExecDenial>(&denial.payload()))
    info["denialArgs"] = exec->args;
  return info;
}

}  // namespace

// One denial gives a flat userInfo, several give a "denials" array, and
// applyOverrideFromNotification() tells them apart by that key. An empty list would fall into the
// batch branch and announce 0 operations; displayDenialNotification() returns before that.
NotificationRequest denialNotificationRequest(const std::vector<Denial>& denials,
                                              const std::string& sessionId,
                                              const std::string& policyPath,
                                              const std::optional<PromptId>& promptId,
                                              const std::vector<std::string>& sessionIds) {
  NotificationRequest request;
  auto& content = request.content;
  if (denials.size() == 1) {
    const Denial& denial = denials.front();
    content.title = NotificationFormatter::formatTitle(denial);
    content.body = NotificationFormatter::formatBody(denial);
    auto& info = content.userInfo;
    info["session_id"] = sessionId;
    info["policyPath"] = policyPath;
    info["denialCount"] = 1;
    info.update(denialDetails(denial));
    // Set for a single denial only, so tapping a batch opens the app without naming a prompt.
    if (promptId) info["promptId"] = promptId->text();
    request.identifier = singleIdentifier(policyPath, denial.typeString(), denial.target());
  } else {
    content.title = fmt::format("Tarn: {} Operations Blocked", denials.size());
    content.body = NotificationFormatter::formatSummaryBody(denials);
    // Every denial of the batch with its own session, so that each action acts on all of them,
    // each in the session it was refused in.
    nlohmann::json details = nlohmann::json::array();
    for (std::size_t i = 0; i < denials.size(); ++i) {
      nlohmann::json one = denialDetails(denials[i]);
      // With three denials and two session ids, the third falls back to sessionId.
      one["session_id"] = i < sessionIds.size() ? sessionIds[i] : sessionId;
      details.push_back(std::move(one));
    }
    content.userInfo = {{"session_id", sessionId},
                        {"policyPath", policyPath},
                        {"denialCount", denials.size()},
                        {"denials", std::move(details)}};
    request.identifier = batchIdentifier(policyPath);
  }
  content.categoryIdentifier = kDenialCategory;
  content.sound = true;
  content.threadIdentifier = "tarn-denials:" + policyPath;
  return request;
}

// Callbacks are set here and not in the constructor, since a weak pointer to the handler exists
// only once a shared_ptr owns it. They hold the main queue on their own, so they can post without
// touching a handler that may be gone.
std::shared_ptr<AgentNotificationHandler> AgentNotificationHandler::create(
    Dependencies dependencies) {
  std::shared_ptr<AgentNotificationHandler> handler(
      new AgentNotificationHandler(std::move(dependencies)));
  std::weak_ptr<AgentNotificationHandler> weak = handler;
  auto main = handler->mainQueue_;
  handler->batcher_->onBatchReady = [weak, main](std::vector<Denial> denials, std::string sessionId,
                                                 std::string policyPath,
                                                 std::vector<std::string> sessionIds) {
    main->async([weak, denials = std::move(denials), sessionId, policyPath,
                 sessionIds = std::move(sessionIds)] {
      if (auto self = weak.lock()) {
        self->displayDenialNotification(denials, sessionId, policyPath, sessionIds);
      }
    });
  };
  handler->daemonClient_->setOnPersistentFailure(
      [weak, main](std::string sessionId, RuleLifetime lifetime, std::string reason) {
        main->async([weak, sessionId, lifetime, reason] {
          if (auto self = weak.lock())
            self->showDaemonErrorNotification(sessionId, lifetime, reason);
        });
      });
  return handler;
}

AgentNotificationHandler::AgentNotificationHandler(Dependencies d)
    : mainQueue_(std::move(d.mainQueue)),
      notificationCenter_(std::move(d.notificationCenter)),
      daemonClient_(std::move(d.daemonClient)),
      appOpener_(std::move(d.appOpener)),
      peerChecks_(std::move(d.peerChecks)),
      batcher_(std::make_shared<NotificationBatcher>(kBatchWindow, std::move(d.batchQueue))),
      deduplicator_(
          std::make_shared<NotificationDeduplicator>(kDedupeWindow, std::move(d.dedupeQueue))) {}

AgentNotificationHandler::~AgentNotificationHandler() = default;

// The response handler and categories are in place before the listeners open, so a denial that
// arrives at once can be shown and answered. The services get a weak pointer, which keeps them
// from owning the handler that holds them.
tl::expected<void, std::string> AgentNotificationHandler::start() {
  setupNotifications();
  deduplicator_->startCleanupTimer();
  services_ = std::make_unique<AgentXPCServices>(weak_from_this(), peerChecks_);
  if (auto started = services_->startXPCListeners(); !started) return started;
  notificationsLog().info("AgentNotificationHandler started");
  return {};
}

void AgentNotificationHandler::setupNotifications() {
  std::weak_ptr<AgentNotificationHandler> weak = weak_from_this();
  notificationCenter_->setResponseHandler(
      [weak](const platform::NotificationResponse& response, std::function<void()> completion) {
        if (auto self = weak.lock()) {
          self->handleNotificationResponse(response, completion);
        } else if (completion) {
          // The notification system waits for this call after a response, so it is made even when
          // the handler is gone.
          completion();
        }
      });
  notificationCenter_->requestAuthorization([](bool granted, std::optional<std::string> error) {
    if (error) {
      notificationsLog().error(fmt::format("Notification authorization failed: {}", *error));
    } else if (granted) {
      notificationsLog().info("Notification authorization granted");
    } else {
      notificationsLog().error("Notification authorization denied");
    }
  });
  // The id must match the categoryIdentifier set on denial requests, or these buttons would not
  // appear on them.
  platform::NotificationCategory category{kDenialCategory,
                                          {{kAllowOnce, "Allow Once", false},
                                           {kAllowSession, "Allow Session", false},
                                           {kAllowAlways, "Allow Always", false},
                                           {kViewDetails, "View Details", true},
                                           {kDismiss, "Dismiss", false}}};
  notificationCenter_->setNotificationCategories({category});
  notificationsLog().info("Notification categories registered");
}

void AgentNotificationHandler::handleDenial(const std::string& sessionId,
                                            const std::string& policyPath, const Denial& denial) {
  // Stored before the duplicate check, so a denial whose notification is suppressed still reaches
  // the prompt store, and a single notification can look up its id later.
  promptStore_.add(sessionId, policyPath, denial);
  if (deduplicator_->shouldNotify(denial, policyPath)) {
    batcher_->addDenial(denial, sessionId, policyPath);
  } else {
    notificationsLog().debug("Skipping duplicate denial notification");
  }
}

void AgentNotificationHandler::displayDenialNotification(
    const std::vector<Denial>& denials, const std::string& sessionId, const std::string& policyPath,
    const std::vector<std::string>& sessionIds) {
  if (denials.empty()) return;
  std::optional<PromptId> promptId;
  if (denials.size() == 1) {
    // Nothing is found if the prompt was answered while the batch was waiting; the notification
    // then goes out without an id.
    promptId =
        promptStore_.find(policyPath, denials.front().typeString(), denials.front().target());
  }
  const auto count = denials.size();
  notificationCenter_->add(
      denialNotificationRequest(denials, sessionId, policyPath, promptId, sessionIds),
      [count](std::optional<std::string> error) {
        if (error) {
          notificationsLog().error(fmt::format("Failed to display notification: {}", *error));
        } else {
          notificationsLog().info(fmt::format("Displayed notification for {} denial(s)", count));
        }
      });
}

void AgentNotificationHandler::showDaemonErrorNotification(const std::string& sessionId,
                                                           RuleLifetime lifetime,
                                                           const std::string& reason) {
  NotificationRequest request;
  // A random id keeps two failures apart, so the second does not replace the first. No category is
  // set, so this notification carries no allow buttons.
  request.identifier = "daemon-error-" + PromptId::random().text();
  request.content.title = "Tarn: Failed to Apply Override";
  request.content.body =
      fmt::format("Override request could not be delivered to the daemon. {} {} {}", sessionId,
                  description(lifetime), reason);
  request.content.sound = true;
  request.content.threadIdentifier = "tarn-errors";
  notificationCenter_->add(std::move(request), [](std::optional<std::string> error) {
    if (error) {
      notificationsLog().error(
          fmt::format("Failed to display daemon error notification: {}", *error));
    }
  });
}

// Allow actions make their first send before returning, so the completion follows that attempt but
// does not wait for later retries. It is called after an unknown action too.
void AgentNotificationHandler::handleNotificationResponse(
    const platform::NotificationResponse& response, const std::function<void()>& completion) {
  const std::string& action = response.actionIdentifier;
  const auto& info = response.request.content.userInfo;
  if (action == kAllowOnce) {
    applyOverrideFromNotification(info, RuleLifetime::once);
  } else if (action == kAllowSession) {
    applyOverrideFromNotification(info, RuleLifetime::session);
  } else if (action == kAllowAlways) {
    applyOverrideFromNotification(info, RuleLifetime::permanent);
  } else if (action == platform::kNotificationDefaultActionIdentifier || action == kViewDetails) {
    openAppForPrompt(info);
  } else if (action == kDismiss || action == platform::kNotificationDismissActionIdentifier) {
    notificationsLog().debug("User dismissed denial notification");
  } else {
    notificationsLog().debug(fmt::format("Unknown notification action: {}", action));
  }
  if (completion) completion();
}

void AgentNotificationHandler::applyOverrideFromNotification(const nlohmann::json& info,
                                                             RuleLifetime lifetime) {
  if (!info.is_object()) {
    notificationsLog().error("Missing denial details in notification userInfo");
    return;
  }
  // A batch: the action acts on each of its denials.
  if (auto batch = info.find("denials"); batch != info.end() && batch->is_array()) {
    // Each element is turned into the flat single form and passed back to this method. A malformed
    // element is skipped without stopping the others.
    for (const auto& details : *batch) {
      if (!details.is_object()) continue;
      nlohmann::json one = details;
      // Each denial acts in its own session; the batch's names the latest only.
      for (const char* key : {"session_id", "policyPath"}) {
        // denialDetails() writes no policyPath, so that comes from the batch, while a session
        // already present stays. A batch with session "s3" and policy "/p" holding an element with
        // session "s1" yields "s1" and "/p".
        if (auto it = info.find(key); it != info.end() && !one.contains(key)) one[key] = *it;
      }
      // Without a "denials" key the nested call takes the single path, so the recursion goes one
      // level deep.
      one.erase("denials");
      applyOverrideFromNotification(one, lifetime);
    }
    return;
  }
  auto sessionId = textAt(info, "session_id");
  auto type = textAt(info, "denial_type");
  auto target = textAt(info, "denialTarget");
  // Operation, arguments and policy path may be absent; these three may not, as the rule and the
  // send are built on them.
  if (!sessionId || !type || !target) {
    notificationsLog().error("Missing denial details in notification userInfo");
    return;
  }
  auto operation = textAt(info, "denialOperation");
  notificationsLog().info(
      fmt::format("Processing {} for {}: {}", description(lifetime), *type, *target));

  std::vector<std::string> args;
  if (auto it = info.find("denialArgs"); it != info.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  auto rule = allowRuleFromNotification(*type, *target, operation, args);
  // Returning here leaves the prompt in the store, since no override was made from it. The error
  // brings its own log level.
  if (!rule) {
    notificationsLog().log(rule.error().level, rule.error().message);
    return;
  }
  PolicyOverride override_{PolicyAction::allow, lifetime, *rule, Date::now(),
                           "User allowed via notification"};
  const std::string policyPath = textAt(info, "policyPath").value_or("");

  // The prompt goes before the send and whatever its result: from here the daemon client does the
  // retrying, and a final failure is shown as a notification. The item is read before its removal
  // because the notification ids are built from it.
  if (auto id = promptStore_.find(policyPath, *type, *target)) {
    if (auto prompt = promptStore_.get(*id)) removeDeliveredNotifications(*prompt);
    promptStore_.remove(*id);
  }
  // The completion may run inside this call or much later from the retry sweep, so it captures
  // copies and not the handler.
  daemonClient_->addOverride(
      override_, *sessionId, policyPath,
      [word = std::string(description(lifetime)), sessionId = *sessionId](
          bool success, std::optional<std::string> message) {
        if (success) {
          notificationsLog().info(
              fmt::format("Successfully added {} override for session {}", word, sessionId));
        } else {
          notificationsLog().error(
              fmt::format("Failed to add override: {}", message.value_or("unknown")));
        }
      });
}

void AgentNotificationHandler::openAppForPrompt(const nlohmann::json& info) {
  if (!appOpener_) return;
  // Only an id of our own form goes into the URL, so the opener is handed nothing else.
  if (auto text = info.is_object() ? textAt(info, "promptId") : std::nullopt) {
    if (auto id = PromptId::parse(*text)) {
      appOpener_->openURL(kPromptURLPrefix + id->text());
      return;
    }
  }
  // Batches, missing ids and ids that do not parse end here.
  appOpener_->openApp();
}

// Both ids are withdrawn, because the denial may have been shown alone or within a batch of the
// same policy.
void AgentNotificationHandler::removeDeliveredNotifications(const AgentPromptItem& prompt) {
  const std::string type = prompt.denial.typeString();
  const std::string target = prompt.denial.target();
  notificationCenter_->removeDeliveredNotifications(
      {singleIdentifier(prompt.policyPath, type, target), batchIdentifier(prompt.policyPath)});
  notificationsLog().debug(fmt::format("Removed delivered notifications for {}: {}", type, target));
}

}  // namespace tarn::agent
