#pragma once

// A registered session whose first process has forked, for the authorisation tests: AUTH
// messages go in through the scripted source; answers, notices and audit records come out of the
// real handlers, tracker, session policy, socket and audit log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DaemonHarness.h"

namespace tarn::daemon::testing {

namespace es = platform::es;

// An audit record this test expects: its event type and the fields that must match.
inline bool matches(const nlohmann::json& record, const nlohmann::json& fields) {
  for (const auto& [key, value] : fields.items()) {
    if (!record.contains(key) || record[key] != value) return false;
  }
  return true;
}

class SessionFixture {
 public:
  // `fixture`: the policy file in testdata; `mode`: the session's sandbox mode.
  explicit SessionFixture(DaemonHarness& daemon, const std::string& fixture = "handlers.yml",
                          std::int64_t mode = 0, pid_t childPid = 4242)
      : daemon_(daemon), id_(nextId()), childPid_(childPid) {
    project_ = daemon.project(id_, 0644, fixture);
    owner_ = std::make_unique<FrameClient>(daemon.socketPath());
    // As the command-line program does, the policy path is named.
    auto args = DaemonHarness::registerArgs(id_, project_, "/root", "root", mode);
    args[1] = policyPath();
    const auto reply = owner_->call(kRegister, args);
    registered_ = reply && (*reply)["args"] == nlohmann::json::array({true, nullptr});
    EXPECT_TRUE(registered_) << (reply ? reply->dump() : "no reply");
    daemon.source.deliver(es::makeNotifyFork(cli(), child()));
  }

  const std::string& id() const { return id_; }
  const std::filesystem::path& project() const { return project_; }
  FrameClient& owner() { return *owner_; }
  std::string at(const std::string& relative) const { return (project_ / relative).string(); }
  std::string policyPath() const { return at(".tarn/policy.yml"); }

  static es::FakeProcess cli() { return {.pid = ::getpid(), .ppid = 1, .path = "/usr/bin/tarn"}; }
  es::FakeProcess child() const { return {.pid = childPid_, .ppid = ::getpid(), .path = kTool}; }
  static constexpr const char* kTool = "/usr/bin/tool";

  // The one answer to an AUTH message from `process` (the session's child by default).
  es::FakeEventSource::Response answer(es::es_event_type_t type, es::es_events_t event,
                                       std::optional<es::FakeProcess> process = std::nullopt) {
    const auto id =
        daemon_.source.deliver(es::makeAuth(type, process.value_or(child()), std::move(event)));
    if (!id) {
      ADD_FAILURE() << "not delivered";
      return {};
    }
    const auto responses = daemon_.source.responsesFor(*id);
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? es::FakeEventSource::Response{} : responses.front();
  }
  bool allowed(es::es_event_type_t type, es::es_events_t event,
               std::optional<es::FakeProcess> process = std::nullopt) {
    const auto response = answer(type, std::move(event), std::move(process));
    return response.flags ? response.value != 0 : response.value == es::ES_AUTH_RESULT_ALLOW;
  }

  std::vector<nlohmann::json> notices() { return daemon_.notices(*owner_, id_); }
  // The refusals by a rule, told to the terminal only.
  std::vector<nlohmann::json> ruleRefusals() {
    return daemon_.notices(*owner_, id_, "receiveRuleRefusalWithSessionId:denialData:");
  }

  // This session's audit records.
  std::vector<nlohmann::json> audit() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readAuditLog());
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("session_id", "") == id_) {
        out.push_back(std::move(record));
      }
    }
    return out;
  }
  std::size_t auditCount(const nlohmann::json& fields) const {
    std::size_t n = 0;
    for (const auto& record : audit()) n += matches(record, fields) ? 1 : 0;
    return n;
  }

 private:
  static std::string nextId() {
    static std::atomic<int> counter{0};
    return "AUTH" + std::to_string(++counter);
  }

  DaemonHarness& daemon_;
  std::string id_;
  std::filesystem::path project_;
  std::unique_ptr<FrameClient> owner_;
  bool registered_ = false;
  pid_t childPid_;
};

// A notice of `kind` ("file", "exec", ...) as it arrives, its payload.
inline nlohmann::json payload(const nlohmann::json& notice, const std::string& kind) {
  if (!notice.contains(kind)) return nullptr;
  return notice[kind]["_0"];
}

}  // namespace tarn::daemon::testing
