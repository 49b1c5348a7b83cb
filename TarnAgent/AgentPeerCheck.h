#pragma once

// Who may reach the agent: each of its two services serves one program of this installation,
// the command-line program (bin/tarn) or the management app (bin/Tarn). The installation-wide
// check alone would also let the installation's other executables in, so it is narrowed to the
// one program the service is for.

#include <concepts>
#include <functional>
#include <optional>
#include <string>

#include "TarnShared/Identity.h"
#include "log/Log.h"
#include "xpc/PeerIdentity.h"
#include "xpc/XPCConnection.h"

namespace tarn::agent {

enum class AgentClient { commandLine, managementApp };

// The installation program a process runs, as the daemon tells it (nothing: no answer).
using ProgramOfPid = std::function<std::optional<std::string>(pid_t)>;

// The installation check, then: the peer's executable is the installation's program for
// `client`. A peer that passes the first but not the second is a team mismatch. A peer of this
// user whose executable this process may not look at (`tarn run` is not dumpable) is put to
// `daemon`, which can; the peer's pidfd pins it across the question.
XPCVerificationResult verifyAgentPeer(const platform::PeerIdentity& peer,
                                      const Installation& installation, AgentClient client,
                                      const platform::Logger& logger,
                                      const ProgramOfPid& daemon = {});

// The same against the installation this library was loaded from.
PeerCheck agentClientCheck(AgentClient client);

// The checks of the two services. One check given alone serves both (tests use their own).
struct AgentPeerChecks {
  PeerCheck commandLine;
  PeerCheck managementApp;

  AgentPeerChecks(PeerCheck forCommandLine, PeerCheck forManagementApp)
      : commandLine(std::move(forCommandLine)), managementApp(std::move(forManagementApp)) {}
  template <typename Check>
  requires std::constructible_from<PeerCheck, Check> AgentPeerChecks(Check both)
      : commandLine(both), managementApp(both) {}

  // Each service's program of this library's installation.
  static AgentPeerChecks installed() {
    return {agentClientCheck(AgentClient::commandLine),
            agentClientCheck(AgentClient::managementApp)};
  }
};

}  // namespace tarn::agent
