// The session flow in a process of its own, for the session runner's tests: the test process
// has threads, so its bare fork may run nothing but async-signal-safe calls before an exec.
// Arguments as SessionChildArguments.h writes them; the environment and the standard streams
// are the session's.

#include <cstdio>
#include <string>
#include <vector>

#include "SessionChildArguments.h"
#include "SessionRunner.h"

namespace {

// The daemon and its event source; the network filter is the command line's part of the
// health check, not the session's.
bool daemonAndSourceHealthy(tarn::cli::DaemonClient& client) {
  const auto status = client.getStatus();
  return status && status->esClientResult == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = tarn::cli::testing::parseSessionChildArguments(
      std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fputs(
        "usage: session-child [flags] [--policy P] [--session-id ID] --registry URL -- "
        "[command...]\n",
        stderr);
    return 2;
  }
  const int status = tarn::cli::runSession(*options, daemonAndSourceHealthy);
  std::fflush(nullptr);
  return status;
}
