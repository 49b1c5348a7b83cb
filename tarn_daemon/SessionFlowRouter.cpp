/*
 * Answers whether a network call may go ahead, by turning a syscall event into a session and then
 * into a verdict. The order in judge matters: inexpressible sockets are refused first, calls
 * outside every session pass, a kept allow is tried next, and only then are the link and the
 * filter asked, both against one deadline. Failures to get a verdict end in refuse, which audits,
 * logs and notifies. Allows marked reusable go into verdicts_, where allowedAgain finds them for
 * later flows.
 */
#include "SessionFlowRouter.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "EventPaths.h"
#include "audit_functions.h"
#include "ne/SyscallFlow.h"

namespace tarn::daemon {

// Values without a name here keep their number, so family 99 reads "family 99". The type is
// matched whole: a flag such as SOCK_NONBLOCK left in it would give the numbered form.
std::string socketDescription(int family, int type, int protocol) {
  const auto familyName = [&]() -> std::string {
    switch (family) {
      case AF_UNIX:
        return "unix";
      case AF_INET:
        return "inet";
      case AF_INET6:
        return "inet6";
      case AF_NETLINK:
        return "netlink";
      case AF_PACKET:
        return "packet";
      case AF_VSOCK:
        return "vsock";
      case AF_BLUETOOTH:
        return "bluetooth";
      case AF_CAN:
        return "can";
      case AF_TIPC:
        return "tipc";
      case AF_ALG:
        return "alg";
      case AF_XDP:
        return "xdp";
    }
    return fmt::format("family {}", family);
  };
  const auto typeName = [&]() -> std::string {
    switch (type) {
      case SOCK_STREAM:
        return "stream";
      case SOCK_DGRAM:
        return "datagram";
      case SOCK_RAW:
        return "raw";
      case SOCK_RDM:
        return "rdm";
      case SOCK_SEQPACKET:
        return "seqpacket";
      case SOCK_DCCP:
        return "dccp";
      case SOCK_PACKET:
        return "packet";
    }
    return fmt::format("type {}", type);
  };
  return fmt::format("{} {} socket, protocol {}", familyName(), typeName(), protocol);
}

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
  return tracker_.sessionForCall(token, event.process.ppid, event.process.listener);
}

// Returns false in every case, so that judge can return its result directly as the refusal.
bool SessionFlowRouter::refuse(const std::string& session, const platform::SyscallEvent& event,
                               std::string_view why) {
  // The audit record comes before the rate limit below, so each refusal is recorded even when its
  // log line and notice are held back.
  bridge::audit_log_network(session, event.process.pid, event.process.executable,
                            event.flow.address, event.flow.port, bridge::FfiDecision::Deny);
  // Told once a second for each kind: a busy session refused for one reason is one line a second.
  const auto untold = notices_.admit(session, why);
  if (!untold) return false;
  const std::string_view direction = event.flow.inbound ? "from" : "to";
  // The admitted value is the number held back since the last line: 0 adds nothing, while 4 adds
  // "(4 more refused so since the last line)".
  log_.error(fmt::format("network flow of session {} (pid {}) {} {} port {} refused: {}{}", session,
                         event.process.pid, direction, event.flow.address, event.flow.port, why,
                         *untold == 0
                             ? std::string()
                             : fmt::format(" ({} more refused so since the last line)", *untold)));
  // The sender is optional, and calling an empty std::function would throw.
  if (sendDenial_) {
    sendDenial_(session, Denial(NetworkDenial{event.flow.address, event.flow.port,
                                              tracker_.processName(event.process.pid)}));
  }
  return false;
}

bool SessionFlowRouter::refuseSocket(const std::optional<std::string>& session,
                                     const platform::SyscallEvent& event) {
  const std::string what =
      socketDescription(event.flow.family, event.flow.socketType, event.flow.protocol);
  log_.error(fmt::format("SOCKET DENY pid={} ({}) {}: the network rules cannot express it",
                         event.process.pid, lastPathComponent(event.process.executable), what));
  // An audit record needs a session id, so a socket refused outside every session leaves only the
  // log line.
  if (session) {
    bridge::audit_log_system_deny(*session, event.process.pid, event.process.executable, "SOCKET",
                                  what);
  }
  return false;
}

bool SessionFlowRouter::allowedAgain(const std::string& session,
                                     const platform::SyscallEvent& event) {
  // The pid is not part of the key: an allow earned by one process serves the whole session for
  // the same address, port and direction.
  const FlowVerdictCache::Key key{session, event.flow.address, event.flow.port, event.flow.inbound};
  const auto kept = verdicts_.find(key, link_.policyGeneration(), FlowVerdictCache::Clock::now());
  // Two checks must both pass: the cache's own, against the current policy generation and time,
  // and the flow client's, against the watch and names epoch stored with the verdict.
  if (!kept || !flows_.stillStands(kept->watch, kept->namesEpoch)) return false;
  log_.debug(fmt::format("flow of session {} (pid {}) to {} port {} allowed again", session,
                         event.process.pid, event.flow.address, event.flow.port));
  // The record the filter's report of the flow would have made.
  if (kept->reportedHost) {
    bridge::audit_log_network(session, event.process.pid, "", *kept->reportedHost, event.flow.port,
                              bridge::FfiDecision::Allow);
  }
  return true;
}

bool SessionFlowRouter::judge(const platform::SyscallEvent& event) {
  if (event.flow.keptVerdictOnly) {
    // Where the call may not wait: a kept allow, or nothing said (refusals included, so that
    // they are logged and recorded once, where the call is judged again).
    if (!event.flow.expressible) return false;
    const auto session = sessionOf(event);
    // A process of no session also gets false here, although it would be allowed: the call is
    // judged again below, where that case is decided.
    return session && allowedAgain(*session, event);
  }
  // Taken once, before the session lookup, so that admission and verdict share the bound. At 2000
  // ms, an admission that takes 500 ms leaves 1500 ms for the filter's answer.
  const auto deadline = NEConnection::Clock::now() + bound_;
  const auto session = sessionOf(event);
  // Comes before the test for calls outside every session, so such a socket is refused for them
  // too.
  if (!event.flow.expressible) return refuseSocket(session, event);
  if (!session && event.process.listener != 0) {
    // A process of a session's tree is never outside every session.
    log_.error(fmt::format("flow of pid {} on listener {} of no session refused", event.process.pid,
                           event.process.listener));
    return false;
  }
  if (!session) {
    // Outside every session, as for every other event.
    log_.debug(fmt::format("flow of pid {} outside every session allowed", event.process.pid));
    return true;
  }
  // Tried before the link is asked, so a kept allow costs no exchange with the filter.
  if (allowedAgain(*session, event)) return true;
  const std::uint64_t generation = link_.policyGeneration();
  // Filled in by admitFlow with the pid of the filter that was told of the session; the verdict's
  // sender is compared with it below.
  pid_t filter = 0;
  const auto admission =
      link_.admitFlow(*session, event.process.pid, event.process.token, deadline, &filter);
  if (admission != NEConnection::FlowAdmission::admitted) {
    return refuse(*session, event, description(admission));
  }
  const auto verdict = flows_.submit(platform::ne::socketFlowOf(event), deadline);
  // Only the filter that knows the session may decide its flows.
  if (verdict.outcome == platform::ne::FlowClient::Outcome::allowed &&
      verdict.filterPid != filter) {
    return refuse(*session, event, "the verdict came from another filter process");
  }
  switch (verdict.outcome) {
    case platform::ne::FlowClient::Outcome::allowed:
      // An allow without reuse data holds for this call alone; the next flow to the same endpoint
      // asks the filter again.
      if (verdict.reuse) {
        // Kept under the generation read before the flow was sent: a policy change told to the
        // filter meanwhile leaves the entry unused.
        verdicts_.remember({*session, event.flow.address, event.flow.port, event.flow.inbound},
                           {generation, verdict.watch, verdict.reuse->namesEpoch,
                            verdict.reuse->until, std::move(verdict.reuse->reportedHost)});
      }
      return true;
    case platform::ne::FlowClient::Outcome::dropped:
      return false;  // the filter logged and reported it
    // No verdict counts as a refusal. The filter has not reported these flows, so refuse makes the
    // record and the notice here.
    case platform::ne::FlowClient::Outcome::unreachable:
    case platform::ne::FlowClient::Outcome::timedOut:
      return refuse(*session, event, platform::ne::description(verdict.outcome));
  }
  // Reached only by an outcome outside the listed ones, which is then denied.
  return false;
}

}  // namespace tarn::daemon
