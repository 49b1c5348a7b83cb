/*
 * Receives the daemon's calls, decodes their payloads and passes them to whichever handler is
 * installed at that moment. Setters and receivers may run on different threads and meet only at
 * the handler pointers, which handlersLock_ guards. A payload that does not decode is logged and
 * reaches no handler.
 */
#include "CLICallbackHandler.h"

#include <fmt/format.h>

#include "Loggers.h"

namespace tarn::cli {

void CLICallbackHandler::setOnDenialReceived(DenialHandler handler) {
  // An empty function is stored as a null pointer, so passing one uninstalls the handler and the
  // receivers need to test only the pointer.
  auto next = handler ? std::make_shared<const DenialHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(handlersLock_);
  // After the swap `next` holds the old handler. It is declared before the guard and so destroyed
  // after the unlock, which keeps destructors of captured state out of the locked section.
  onDenialReceived_.swap(next);
}

void CLICallbackHandler::setOnTestPromptReceived(TestPromptHandler handler) {
  auto next = handler ? std::make_shared<const TestPromptHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(handlersLock_);
  onTestPromptReceived_.swap(next);
}

void CLICallbackHandler::setOnRuleRefusal(DenialHandler handler) {
  auto next = handler ? std::make_shared<const DenialHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(handlersLock_);
  onRuleRefusal_.swap(next);
}

void CLICallbackHandler::receiveRuleRefusalWithSessionId(std::string sessionId, Bytes denialData) {
  auto denial = decodeDenial(textOf(denialData));
  if (!denial) {
    cliLog().error("Failed to decode rule refusal data");
    return;
  }
  // The copied pointer keeps the handler alive after the lock is released, even if a setter
  // replaces it meanwhile, and lets the handler call a setter itself without deadlock.
  std::shared_ptr<const DenialHandler> handler;
  {
    std::lock_guard guard(handlersLock_);
    handler = onRuleRefusal_;
  }
  if (handler) (*handler)(sessionId, *denial);
}

void CLICallbackHandler::setOnWriteBackFailure(WriteBackFailureHandler handler) {
  auto next =
      handler ? std::make_shared<const WriteBackFailureHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(handlersLock_);
  onWriteBackFailure_.swap(next);
}

void CLICallbackHandler::receiveDenialNotificationWithSessionId(std::string sessionId,
                                                                Bytes denialData) {
  auto denial = decodeDenial(textOf(denialData));
  if (!denial) {
    cliLog().error("Failed to decode denial notification data");
    return;
  }
  cliLog().info(fmt::format("Received denial notification from daemon: type={} session={}",
                            denial->typeString(), sessionId));
  std::shared_ptr<const DenialHandler> handler;
  {
    std::lock_guard guard(handlersLock_);
    handler = onDenialReceived_;
  }
  // Unlike a rule refusal, which is dropped silently without a handler, a lost denial is logged.
  if (!handler) {
    cliLog().error("No denial handler registered - notification dropped");
    return;
  }
  (*handler)(sessionId, *denial);
}

void CLICallbackHandler::promptForTestDecisionWithDetailsData(Bytes detailsData,
                                                              ReplyBlock<std::int64_t> reply) {
  auto details = decodeTestPromptDetails(textOf(detailsData));
  if (!details) {
    cliLog().error("Failed to decode TestPromptDetails");
    // The early exits must answer too, or the asker would be left without a decision.
    reply(1);
    return;
  }
  cliLog().info(fmt::format("Received test prompt from daemon: {}", details->summary));
  std::shared_ptr<const TestPromptHandler> handler;
  {
    std::lock_guard guard(handlersLock_);
    handler = onTestPromptReceived_;
  }
  // Past this check the reply moves into the closure given to the handler, which may keep it and
  // answer after this method has returned.
  if (!handler) {
    cliLog().error("No test prompt handler registered - denying");
    reply(1);
    return;
  }
  (*handler)(*details, [reply = std::move(reply)](std::int64_t decision) { reply(decision); });
}

void CLICallbackHandler::receiveWriteBackFailureWithSessionId(std::string sessionId,
                                                              std::string message) {
  // Logged before the handler is looked up, so the failure is on record even when no handler is
  // installed.
  cliLog().error(
      fmt::format("Learned rules of session {} were not written: {}", sessionId, message));
  std::shared_ptr<const WriteBackFailureHandler> handler;
  {
    std::lock_guard guard(handlersLock_);
    handler = onWriteBackFailure_;
  }
  if (handler) (*handler)(sessionId, message);
}

}  // namespace tarn::cli
