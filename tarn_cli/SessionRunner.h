#pragma once

// The session flow that `run` and `observe` share: health check, run preparation, registration,
// the supervised launch (with a proxied pseudo-terminal when both ends are terminals), the
// watch over interrupts, the child and the daemon, and the end of the session with the child's
// exit status.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DaemonClient.h"

namespace tarn::cli {

struct SessionOptions {
  bool observe = false;
  bool overwriteDenied = false;  // observe only
  bool terminalPrompts = false;  // run only
  bool noPty = false;
  bool verbose = false;
  std::optional<std::string> policy;
  std::optional<std::string> sessionId;
  std::string registry;
  std::vector<std::string> command;
};

// Decides whether the services can take a session; prints its report when they cannot.
using HealthGate = std::function<bool(DaemonClient& client)>;

// The gate of the command line: the daemon, its event source and the network filter, at this
// program's build.
bool servicesHealthy(DaemonClient& client);

// Runs the whole flow on the calling (main) thread and returns the exit status: the child's
// after a normal end, 1 on every failure. SIGHUP, SIGINT and SIGTERM (those the caller did not
// ignore) and SIGWINCH stay blocked in the calling thread (and every thread it starts) from the
// start of the flow on. The command starts with the signal mask and dispositions found.
int runSession(const SessionOptions& options, const HealthGate& healthGate = servicesHealthy);

}  // namespace tarn::cli
