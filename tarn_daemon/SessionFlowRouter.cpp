#include "SessionFlowRouter.h"

#include <fmt/format.h>

#include "ne/SyscallFlow.h"

namespace tarn::daemon {

SessionFlowRouter::SessionFlowRouter(ProcessTracker& tracker, NEConnection& link,
                                     std::string flowServiceName, std::chrono::milliseconds bound)
    : tracker_(tracker),
      link_(link),
      flows_(std::move(flowServiceName)),
      bound_(bound),
      log_("xyz.quorlin.tarn-daemon", "ne-connection") {}

std::optional<std::string> SessionFlowRouter::sessionOf(const platform::SyscallEvent& event) {
  platform::es::audit_token_t raw;
  raw.val = event.process.token;
  const AuditToken token{raw};
  if (auto session = tracker_.getSession(token)) return session;
  if (tracker_.isMonitoredByPid(event.process.ppid)) {
    if (auto session = tracker_.getSessionByPid(event.process.ppid)) {
      tracker_.registerChildFromAuthExec(token, event.process.pid, event.process.ppid, *session);
      return session;
    }
  }
  return std::nullopt;
}

bool SessionFlowRouter::judge(const platform::SyscallEvent& event) {
  const auto deadline = NEConnection::Clock::now() + bound_;
  const auto session = sessionOf(event);
  if (!session) {
    // Outside every session, as for every other event.
    log_.debug(fmt::format("flow of pid {} outside every session allowed", event.process.pid));
    return true;
  }
  const auto refuse = [&](std::string_view why) {
    log_.error(fmt::format("network flow of session {} (pid {}) to {} port {} refused: {}",
                           *session, event.process.pid, event.flow.address, event.flow.port, why));
    return false;
  };
  pid_t filter = 0;
  const auto admission =
      link_.admitFlow(*session, event.process.pid, event.process.token, deadline, &filter);
  if (admission != NEConnection::FlowAdmission::admitted) return refuse(description(admission));
  const auto verdict = flows_.submit(platform::ne::socketFlowOf(event), deadline);
  // Only the filter that knows the session may decide its flows.
  if (verdict.outcome == platform::ne::FlowClient::Outcome::allowed &&
      verdict.filterPid != filter) {
    return refuse("the verdict came from another filter process");
  }
  switch (verdict.outcome) {
    case platform::ne::FlowClient::Outcome::allowed:
      return true;
    case platform::ne::FlowClient::Outcome::dropped:
      return false;  // the filter logged and reported it
    case platform::ne::FlowClient::Outcome::unreachable:
    case platform::ne::FlowClient::Outcome::timedOut:
      return refuse(platform::ne::description(verdict.outcome));
  }
  return false;
}

}  // namespace tarn::daemon
