#pragma once

// The daemon's client as the command-line program has it: the shared library's DaemonConnection
// over a connection that exports the program's callbacks, answered here as a test scripts them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TarnShared/DaemonConnection.h"
#include "TarnShared/Denial.h"
#include "TarnShared/PromptRecords.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::daemon::testing {

class ScriptedProgram final : public TarnCLICallbackProtocol {
 public:
  void receiveDenialNotificationWithSessionId(std::string sessionId, Bytes denialData) override {
    std::lock_guard lock(mutex_);
    denials_.emplace_back(std::move(sessionId), std::string(textOf(denialData)));
    changed_.notify_all();
  }
  void receiveWriteBackFailureWithSessionId(std::string sessionId, std::string message) override {
    std::lock_guard lock(mutex_);
    writeBackFailures_.emplace_back(std::move(sessionId), std::move(message));
  }
  // Answers with the next scripted answer (deny when none is left), or, while held, once the
  // test releases it.
  void promptForTestDecisionWithDetailsData(Bytes detailsData,
                                            ReplyBlock<std::int64_t> reply) override {
    std::unique_lock lock(mutex_);
    prompts_.push_back(std::string(textOf(detailsData)));
    changed_.notify_all();
    if (held_) {
      heldReply_ = std::move(reply);
      return;
    }
    const std::int64_t answer = answers_.empty() ? 1 : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    lock.unlock();
    reply(answer);
  }

  void answerNext(std::int64_t answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Answers the prompt held so far.
  void release(std::int64_t answer) {
    ReplyBlock<std::int64_t> reply;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      reply = std::move(heldReply_);
    }
    if (reply) reply(answer);
  }

  // The write-back failures (session id, text) that have arrived.
  std::vector<std::pair<std::string, std::string>> writeBackFailures() {
    std::lock_guard lock(mutex_);
    return writeBackFailures_;
  }

  // The denial notices (session id, Denial JSON), once `count` have arrived.
  std::vector<std::pair<std::string, std::string>> denials(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return denials_.size() >= count; });
    return denials_;
  }

  // The prompts' details, decoded, once `count` have arrived.
  std::vector<TestPromptDetails> prompts(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return prompts_.size() >= count; });
    std::vector<TestPromptDetails> out;
    for (const auto& json : prompts_) {
      if (auto details = decodeTestPromptDetails(json)) out.push_back(*details);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> denials_;
  std::vector<std::pair<std::string, std::string>> writeBackFailures_;
  std::vector<std::string> prompts_;
  std::deque<std::int64_t> answers_;
  bool held_ = false;
  ReplyBlock<std::int64_t> heldReply_;
};

// A client of the daemon serving the harness (the service found through TARN_RUNTIME_DIR).
inline std::shared_ptr<DaemonConnection> connectAsProgram(
    const std::shared_ptr<ScriptedProgram>& program) {
  auto connection = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  connection->setRemoteObjectInterface(tarnDaemonProtocol().interface());
  connection->setExportedInterface(tarnCLICallbackProtocol().interface());
  connection->setExportedObject(tarnCLICallbackProtocol().exporting(program));
  connection->resume();
  auto daemon = std::make_shared<DaemonConnection>(kDaemonServiceName, std::chrono::seconds(10));
  daemon->setConnection(std::move(connection));
  return daemon;
}

}  // namespace tarn::daemon::testing
