// The five test calls: how a policy decides one file, network, exec, environment or device
// question, and, when it cannot decide and the caller asks, what the user of the caller's session
// says.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "EventPaths.h"
#include "TarnDaemonService.h"
#include "TarnShared/Identity.h"
#include "TarnShared/XPCEnumerations.h"
#include "ne/SystemNameFiles.h"

namespace tarn::daemon {

namespace {

// Replies carry a decision as a plain 64-bit integer, so the three values are converted once here
// and compared in that form by answerTest and routeTestPrompt.
constexpr std::int64_t kAllow = rawValue(PolicyDecision::allow);
constexpr std::int64_t kDeny = rawValue(PolicyDecision::deny);
constexpr std::int64_t kUnknown = rawValue(PolicyDecision::unknown);

std::int64_t rawDecision(PolicyDecision decision) { return rawValue(decision); }

// The caller's account: home and user for the path variables, identity for the files read.
CallerAccount accountOf(const std::shared_ptr<ClientConnection>& caller) {
  // Without a connection the daemon's own effective user and group stand in, so a test still has
  // an account to expand and read with.
  if (!caller) return accountOrDaemonDefaults(::geteuid(), ::getegid());
  return accountOrDaemonDefaults(caller->effectiveUserIdentifier(),
                                 caller->effectiveGroupIdentifier());
}

// The directory, home and user are the caller's, not the daemon's: a relative path or a path
// variable must mean what it means to the asker.
std::string expand(const std::string& text, const std::string& cwd, const CallerAccount& account) {
  return bridge::expand_test_path(text, cwd, account.home, account.user);
}

// The name the hosts file gives an address ("127.0.0.1" is "localhost"): a session's connect to
// the address is judged by that name's rules too.
std::optional<std::string> hostsFileName(const std::string& host) {
  // An in6_addr has room for either family; an IPv4 address fills only its first four bytes.
  in6_addr probe{};
  // inet_pton returns 1 only for a well-formed address. A host name such as "localhost" fails both
  // attempts and so gets no second name.
  if (::inet_pton(AF_INET, host.c_str(), &probe) != 1 &&
      ::inet_pton(AF_INET6, host.c_str(), &probe) != 1) {
    return std::nullopt;
  }
  // If the file cannot be opened, nothing is copied and the text stays empty; no error is raised.
  std::ifstream in("/etc/hosts");
  std::stringstream text;
  text << in.rdbuf();
  char canonical[INET6_ADDRSTRLEN] = {};
  // The family must be the one that parsed above, or the bytes would be printed wrongly. IPv6 text
  // contains a colon and dotted IPv4 text does not, so the colon decides.
  const int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // Printing the parsed bytes back gives one spelling for each address: "0:0:0:0:0:0:0:1" becomes
  // "::1". The comparison below is on text, so without this step a long spelling would miss its
  // entry. The first matching entry wins.
  if (::inet_ntop(family, &probe, canonical, sizeof canonical) == nullptr) return std::nullopt;
  for (const auto& [address, name] : platform::ne::readHostsEntries(text.str())) {
    if (address == canonical) return name;
  }
  return std::nullopt;
}

}  // namespace

// What a test asks, as it is put to the user, and the rule an allow answer adds.
struct TarnDaemonService::TestQuestion {
  TestPromptDetails details;
  // Empty when an answer is not to be remembered, as for an environment variable. The tests fill
  // it as an allow rule; a user's refusal is carried by the action of the override built around
  // it.
  std::optional<OverrideRule> offeredRule;
};

tl::expected<SessionPolicyRef, std::string> TarnDaemonService::resolveTestPolicy(
    const std::shared_ptr<ClientConnection>& caller, const CallerAccount& account,
    const std::string& cwd, const std::optional<std::string>& policy) {
  // A session's process is answered by its own session's live policy and no other: the daemon
  // would otherwise read, for it, files its policy keeps from it.
  if (caller && callerInSession(*caller)) {
    // A caller known to be in some session, but not in which, gets no session ID, so it ends at
    // the refusal below and never reaches the code that loads files.
    const auto session = caller->inUnknownSession()
                             ? std::nullopt
                             : d_.tracker.getSessionByPid(caller->processIdentifier());
    SessionPolicyRef live = session ? d_.tracker.sessionPolicy(*session) : SessionPolicyRef{};
    if (!live) return tl::unexpected(std::string(kNoSessionPolicy));
    // Naming a policy is refused rather than ignored, so the caller does not take the live
    // policy's answer for that of the file it named.
    if (policy) return tl::unexpected(std::string(kPolicyInsideSession));
    return live;
  }
  std::string path;
  if (policy) {
    // Only a leading slash makes the path absolute. The empty check must come first, because
    // front() on an empty string is undefined; an empty name is treated as relative to cwd.
    path = !policy->empty() && policy->front() == '/' ? *policy : appendPathComponent(cwd, *policy);
  } else {
    if (caller) {
      // If the tracker knows a session for this PID but holds no live policy for it, the search
      // goes on to the default file instead of failing.
      if (const auto session = d_.tracker.getSessionByPid(caller->processIdentifier())) {
        if (SessionPolicyRef live = d_.tracker.sessionPolicy(*session)) return live;
      }
    }
    path = appendPathComponent(cwd, ".tarn/policy.yml");
  }
  // Read with the caller's identity, so that neither the answer nor an error text tells of a
  // file the caller could not read.
  auto compiled =
      d_.compile(SessionRequest{"test-" + generateBase36SessionId(6), path, cwd, account.home,
                                account.user, TARN_DEFAULT_REGISTRY_URL, 0, account});
  if (!compiled) return tl::unexpected(compiled.error());
  return compiled->session;
}

// Each refusal replies unknown with a text and returns; otherwise the reply moves on to
// answerTest. Keep it that way when adding an exit: a path without a reply leaves the caller
// waiting, and one with two answers twice.
void TarnDaemonService::testFile(const std::shared_ptr<ClientConnection>& caller,
                                 const std::string& cwd, const std::optional<std::string>& policy,
                                 std::int64_t action, const std::string& path, bool promptOnUnknown,
                                 TestReply reply) {
  const auto operation = xpcFileOperationFromRawValue(action);
  if (!operation) {
    d_.log.error(fmt::format("testFile refused: invalid action {}", action));
    reply(kUnknown, fmt::format("Invalid file operation: {}", action));
    return;
  }
  const CallerAccount account = accountOf(caller);
  // The expanded path is what is judged, shown to the user and put in the offered rule, so the
  // user's answer covers exactly the path that was tested.
  const std::string expanded = expand(path, cwd, account);
  d_.log.info(fmt::format("testFile: action={} path={}", action, expanded));
  auto resolved = resolveTestPolicy(caller, account, cwd, policy);
  if (!resolved) {
    reply(kUnknown, resolved.error());
    return;
  }
  const FileOperation op = fileOperation(*operation);
  const std::int64_t decision = rawDecision((*resolved)->testFilesystem(expanded, op, 0, ""));
  answerTest(
      caller,
      {{TestPromptDetails::Kind::file, fmt::format("{} {}", rawValue(op), expanded), std::nullopt},
       FilesystemRule{expanded, PolicyAction::allow, op}},
      decision, promptOnUnknown, std::move(reply));
}

void TarnDaemonService::testNetwork(const std::shared_ptr<ClientConnection>& caller,
                                    const std::string& cwd,
                                    const std::optional<std::string>& policy,
                                    const std::string& host, std::uint16_t port,
                                    std::int64_t direction, std::int64_t /*transport*/,
                                    bool promptOnUnknown, TestReply reply) {
  d_.log.info(fmt::format("testNetwork: host={} port={} direction={}", host, port, direction));
  // Checked before the policy is resolved, so a bad direction costs no policy load.
  const auto xpcDirection = xpcNetworkDirectionFromRawValue(direction);
  if (!xpcDirection) {
    reply(kUnknown, fmt::format("Invalid network direction: {}", direction));
    return;
  }
  const CallerAccount account = accountOf(caller);
  auto resolved = resolveTestPolicy(caller, account, cwd, policy);
  if (!resolved) {
    reply(kUnknown, resolved.error());
    return;
  }
  const NetworkDirection dir = networkDirection(*xpcDirection);
  PolicyDecision decided = (*resolved)->testNetwork(host, port, dir, 0, "");
  // As a session's connect to an address is judged: by the address and by the name the hosts
  // file gives it; a deny of either wins, then an allow of either.
  if (const auto name = hostsFileName(host); name && decided != PolicyDecision::deny) {
    const PolicyDecision byName = (*resolved)->testNetwork(*name, port, dir, 0, "");
    if (byName == PolicyDecision::deny || decided == PolicyDecision::unknown) decided = byName;
  }
  const std::int64_t decision = rawDecision(decided);
  // The rule offered names the host as the caller wrote it, not its hosts-file name, and lists
  // just the port asked about: a question on port 8080 offers nothing for 8081.
  NetworkRule rule;
  rule.host = host;
  rule.action = PolicyAction::allow;
  rule.ports = std::vector<std::uint16_t>{port};
  answerTest(caller,
             {{TestPromptDetails::Kind::network,
               fmt::format("{} {}:{}", description(dir), host, port), std::nullopt},
              std::move(rule)},
             decision, promptOnUnknown, std::move(reply));
}

void TarnDaemonService::testExec(const std::shared_ptr<ClientConnection>& caller,
                                 const std::string& cwd, const std::optional<std::string>& policy,
                                 const std::string& command, const std::vector<std::string>& args,
                                 bool promptOnUnknown, TestReply reply) {
  const CallerAccount account = accountOf(caller);
  const std::string expandedCommand = expand(command, cwd, account);
  // The command itself is the first element, as in a process's argv. The policy and the offered
  // rule both get this same list.
  std::vector<std::string> argv{expandedCommand};
  for (const std::string& arg : args) argv.push_back(expand(arg, cwd, account));
  d_.log.info(fmt::format("testExec: command={}", expandedCommand));
  auto resolved = resolveTestPolicy(caller, account, cwd, policy);
  if (!resolved) {
    reply(kUnknown, resolved.error());
    return;
  }
  const std::int64_t decision = rawDecision((*resolved)->testExec(expandedCommand, argv));
  std::string summary = "exec " + expandedCommand;
  // The first element is skipped because the summary already has the command. Expanded arguments
  // "-l" and "/tmp" after "/bin/ls" give "exec /bin/ls -l /tmp"; with no arguments no trailing
  // space is added.
  if (argv.size() > 1) {
    summary += fmt::format(" {}", fmt::join(argv.begin() + 1, argv.end(), " "));
  }
  answerTest(caller,
             {{TestPromptDetails::Kind::exec, std::move(summary), std::nullopt},
              ExecRule::fromArgs(expandedCommand, argv, PolicyAction::allow)},
             decision, promptOnUnknown, std::move(reply));
}

void TarnDaemonService::testEnvironment(const std::shared_ptr<ClientConnection>& caller,
                                        const std::string& cwd,
                                        const std::optional<std::string>& policy,
                                        const std::string& variable, bool promptOnUnknown,
                                        TestReply reply) {
  d_.log.info(fmt::format("testEnvironment: variable={}", variable));
  auto resolved = resolveTestPolicy(caller, accountOf(caller), cwd, policy);
  if (!resolved) {
    reply(kUnknown, resolved.error());
    return;
  }
  const std::int64_t decision = rawDecision((*resolved)->evaluateEnvironment(variable));
  // No rule is offered, so the user's answer goes to this caller only and is not stored; a later
  // test that is still undecided asks again.
  answerTest(
      caller,
      {{TestPromptDetails::Kind::environment, "env " + variable, std::nullopt}, std::nullopt},
      decision, promptOnUnknown, std::move(reply));
}

void TarnDaemonService::testIoDevice(const std::shared_ptr<ClientConnection>& caller,
                                     const std::string& cwd,
                                     const std::optional<std::string>& policy,
                                     const std::string& userClientClass, bool promptOnUnknown,
                                     TestReply reply) {
  d_.log.info(fmt::format("testIoDevice: class={}", userClientClass));
  auto resolved = resolveTestPolicy(caller, accountOf(caller), cwd, policy);
  if (!resolved) {
    reply(kUnknown, resolved.error());
    return;
  }
  const std::int64_t decision = rawDecision((*resolved)->testIoDevice(userClientClass, 0, ""));
  // The class name is judged and offered as given, without expansion. Unlike the environment test,
  // this one has a rule to offer, so the answer is recorded.
  answerTest(caller,
             {{TestPromptDetails::Kind::ioDevice, "iodevice " + userClientClass, std::nullopt},
              IoDeviceRule{userClientClass, PolicyAction::allow}},
             decision, promptOnUnknown, std::move(reply));
}

void TarnDaemonService::answerTest(const std::shared_ptr<ClientConnection>& caller,
                                   TestQuestion question, std::int64_t decision,
                                   bool promptOnUnknown, TestReply reply) {
  // Allow and deny are final and are answered at once. The user is asked only when the policy is
  // undecided and the caller wants it; otherwise unknown is itself the answer.
  if (decision == kUnknown && promptOnUnknown) {
    routeTestPrompt(caller, std::move(question), std::move(reply));
    return;
  }
  reply(decision, std::nullopt);
}

// The question goes to the program connected for the caller's session, and this method returns
// before the answer arrives. The reply therefore moves into the answer handler, which takes it
// from there.
void TarnDaemonService::routeTestPrompt(const std::shared_ptr<ClientConnection>& caller,
                                        TestQuestion question, TestReply reply) {
  std::optional<std::string> sessionId;
  if (caller) sessionId = d_.tracker.getSessionByPid(caller->processIdentifier());
  std::shared_ptr<ClientConnection> program;
  if (sessionId) program = d_.connections.callbackConnection(*sessionId);
  // Covers a missing caller, a caller without a session and a session without a callback
  // connection. None is an error, so unknown goes back without a text.
  if (!program) {
    d_.log.debug("No session callback available for test prompt, returning unknown");
    reply(kUnknown, std::nullopt);
    return;
  }
  question.details.processName = d_.tracker.commandName(*sessionId);
  std::string json;
  // An exception that escaped here would leave the reply uncalled, so a failed encoding is
  // answered as unknown.
  try {
    json = encodeTestPromptDetails(question.details);
  } catch (const std::exception&) {
    d_.log.error("Failed to encode TestPromptDetails");
    reply(kUnknown, std::nullopt);
    return;
  }
  d_.log.info(
      fmt::format("Routing test prompt to session {}: {}", *sessionId, question.details.summary));
  // No time limit: the user answers when they answer, and other calls go on meanwhile.
  program->promptForTestDecision(
      json, [this, id = *sessionId, question = std::move(question),
             reply = std::move(reply)](std::optional<std::int64_t> answer) {
        if (!answer) {
          // The program is gone: the question stays open, and a caller must not wait for ever.
          d_.log.error(fmt::format("Test prompt for session {} got no answer", id));
          reply(kUnknown, std::nullopt);
          return;
        }
        // Any value other than allow counts as a deny. An allow is stored as permanent, a deny
        // only for the session.
        const bool allowed = *answer == kAllow;
        // The override is added before the reply, so a caller that tests again on receiving it
        // already meets the new rule. A failure to store is only logged; the reply still gives the
        // user's answer.
        if (question.offeredRule) {
          addTestPromptOverride(id, allowed ? PolicyAction::allow : PolicyAction::deny,
                                allowed ? RuleLifetime::permanent : RuleLifetime::session,
                                *question.offeredRule, question.details.summary);
        }
        reply(allowed ? kAllow : kDeny, std::nullopt);
      });
}

void TarnDaemonService::addTestPromptOverride(const std::string& sessionId, PolicyAction action,
                                              RuleLifetime lifetime, const OverrideRule& rule,
                                              const std::string& summary) {
  const std::string reason = (action == PolicyAction::allow ? "User allowed via test prompt: "
                                                            : "User denied via test prompt: ") +
                             summary;
  const PolicyOverride override_{action, lifetime, rule, Date::now(), reason};
  // The session may have ended while the question was open; the answer is then logged and stored
  // nowhere.
  const SessionPolicyRef policy = d_.tracker.sessionPolicy(sessionId);
  if (!policy) {
    d_.log.error(fmt::format("Cannot add override: session {} not found", sessionId));
    return;
  }
  // Stopping here keeps the filter and the sibling sessions from getting a rule that the asking
  // session itself did not take.
  if (auto error = policy->addOverride(override_)) {
    d_.log.error(fmt::format("Failed to add test prompt override: {}", *error));
    return;
  }
  d_.log.info(fmt::format("Added {} {} override for session {}: {}", description(lifetime),
                          rawValue(action), sessionId, summary));
  // The user's answer, allow or deny, holds for every session on the same policy file. A
  // network rule takes effect where flows are judged: the filter hears it for each of them.
  const bool network = std::holds_alternative<NetworkRule>(rule);
  if (network) d_.filter.updateNetworkPolicy(sessionId, override_);
  const auto path = d_.tracker.policyPath(sessionId);
  if (!path || path->empty()) return;
  // The tracker's result is an optional within an optional; this flattens it, so an unknown
  // session and a session without an owner both give no owner.
  const auto owner = d_.tracker.ownerUid(sessionId).value_or(std::nullopt);
  for (const SessionPolicyRef& sibling : d_.tracker.siblingSessionPolicies(*path, owner)) {
    // The asking session's own policy may be in the list and already has the override; skipping it
    // prevents a second copy.
    if (!sibling || sibling == policy) continue;
    // One sibling's failure does not stop the others, but the filter is not told of a rule that
    // this sibling lacks.
    if (auto error = sibling->addOverride(override_)) {
      d_.log.error(fmt::format("Failed to propagate override to sibling: {}", *error));
      continue;
    }
    if (network) d_.filter.updateNetworkPolicy(sibling->sessionId(), override_);
  }
}

}  // namespace tarn::daemon
