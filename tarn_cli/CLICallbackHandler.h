#pragma once

// The object the program exports on its connection to the daemon: it decodes the daemon's
// denial notices, test prompts and write-back failures and hands them to the handlers its owner
// installed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "TarnShared/Denial.h"
#include "TarnShared/PromptRecords.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::cli {

class CLICallbackHandler final : public TarnCLICallbackProtocol {
 public:
  using DenialHandler = std::function<void(const std::string& sessionId, const Denial& denial)>;
  using PromptReply = std::function<void(std::int64_t decision)>;
  using TestPromptHandler = std::function<void(const TestPromptDetails& details, PromptReply)>;
  using WriteBackFailureHandler =
      std::function<void(const std::string& sessionId, const std::string& message)>;

  // Replace the handler; a call already running on another thread finishes with the handler it
  // started with.
  void setOnDenialReceived(DenialHandler handler);
  void setOnTestPromptReceived(TestPromptHandler handler);
  // Operations a rule of the policy denies: the terminal is told, the agent is not.
  void setOnRuleRefusal(DenialHandler handler);
  void setOnWriteBackFailure(WriteBackFailureHandler handler);

  void receiveDenialNotificationWithSessionId(std::string sessionId, Bytes denialData) override;
  // Without a handler, or with details that do not decode, the answer is deny (1).
  void promptForTestDecisionWithDetailsData(Bytes detailsData,
                                            ReplyBlock<std::int64_t> reply) override;
  void receiveRuleRefusalWithSessionId(std::string sessionId, Bytes denialData) override;
  void receiveWriteBackFailureWithSessionId(std::string sessionId, std::string message) override;

 private:
  std::mutex handlersLock_;  // guards the handlers; never held while one runs
  std::shared_ptr<const DenialHandler> onDenialReceived_;
  std::shared_ptr<const DenialHandler> onRuleRefusal_;
  std::shared_ptr<const TestPromptHandler> onTestPromptReceived_;
  std::shared_ptr<const WriteBackFailureHandler> onWriteBackFailure_;
};

}  // namespace tarn::cli
