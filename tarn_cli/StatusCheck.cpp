/*
 * Gathers the health of the daemon and the network extension into one TarnStatus, then judges it,
 * prints it and suggests remedies. fetchStatus asks both services through the client; the three
 * TarnStatus methods read only the stored fields, so they work after the connection is closed. The
 * defaults of the struct stand for a service that did not answer. The differs helper decides what
 * counts as a stale build for the verdict, the report and the advice alike.
 */
#include "StatusCheck.h"

#include <fmt/format.h>

#include <chrono>

#include "Output.h"
#include "TarnShared/Identity.h"

namespace tarn::cli {

namespace StatusCheck {

// With checkNetworkExtension false, neAvailable stays false, so isHealthy returns false and both
// print methods report the extension as unavailable.
TarnStatus fetchStatus(DaemonClient& client, bool checkNetworkExtension) {
  TarnStatus status;
  // Without an answer, esClientResult keeps its -1, which is not the healthy 0 and ends in the
  // default case of printStatus.
  if (const auto daemon = client.getStatus()) {
    status.esClientResult = daemon->esClientResult;
    status.version = daemon->version;
    status.buildNumber = daemon->buildNumber;
  }
  // The build number is asked for only after the ping succeeded, so neBuildNumber is never set
  // while neAvailable is false.
  if (checkNetworkExtension && client.pingNetworkExtension(std::chrono::milliseconds(500))) {
    status.neAvailable = true;
    status.neBuildNumber = client.getNetworkExtensionBuildNumber();
  }
  status.localBuildNumber = tarnBuildNumber();
  return status;
}

}  // namespace StatusCheck

namespace {

// A build that was not reported is not a mismatch. True therefore implies a value, which the
// callers rely on when they dereference the optional.
bool differs(const std::optional<std::string>& build, const std::string& local) {
  return build && *build != local;
}

}  // namespace

bool TarnStatus::isHealthy() const {
  return esClientResult == 0 && neAvailable && !differs(buildNumber, localBuildNumber) &&
         !differs(neBuildNumber, localBuildNumber);
}

void TarnStatus::printStatus() const {
  if (version) {
    printVerbose(fmt::format("Version: {} ({})", *version, buildNumber.value_or("?")));
  } else {
    printError("Version: unknown");
  }

  switch (esClientResult) {
    case 0:
      // The event source may run well inside an older daemon, so result 0 still needs the build
      // comparison before it counts as a success.
      if (differs(buildNumber, localBuildNumber)) {
        printError(fmt::format("Endpoint Security: STALE (build {} != {})", *buildNumber,
                               localBuildNumber));
      } else {
        printVerbose("Endpoint Security: ✓");
      }
      break;
    case 1:
      printError("Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT)");
      break;
    case 2:
      printError("Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_INTERNAL)");
      break;
    case 3:
      printError("Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED)");
      break;
    case 4:
      printError("Endpoint Security: MISSING FULL DISK ACCESS");
      break;
    case 5:
      printError("Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED)");
      break;
    case 6:
      printError("Endpoint Security: NOT AVAILABLE (ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS)");
      break;
    default:
      printError(fmt::format("Endpoint Security: NOT AVAILABLE (unknown code {})", esClientResult));
  }

  if (!neAvailable) {
    printError("Network Extension: NOT AVAILABLE");
  } else if (differs(neBuildNumber, localBuildNumber)) {
    printError(
        fmt::format("Network Extension: STALE (build {} != {})", *neBuildNumber, localBuildNumber));
  } else {
    printVerbose("Network Extension: ✓");
  }
}

// How a Linux user starts (or restarts) the services.
constexpr const char* kStartServices =
    "Start the services as root: sudo scripts/install (in the tarn checkout)";

// The sections are independent: a stale daemon whose event source also failed gets both the
// restart advice and the advice for that failure. A healthy status prints nothing.
void TarnStatus::printFixInstructions() const {
  if (differs(buildNumber, localBuildNumber) ||
      (neAvailable && differs(neBuildNumber, localBuildNumber))) {
    printError("");
    printError("Tarn services are running an outdated version.");
    printError(
        "To restart services, run 'sudo scripts/install' in the tarn checkout, or click 'Restart "
        "Services' in the Tarn app.");
  }
  if (esClientResult != 0) {
    printError("");
    // Code 4 is the one refusal with advice of its own; every other nonzero code, -1 included,
    // gets the general start instructions.
    if (esClientResult == 4) {
      printError(
          "Endpoint Security was not permitted to start: the kernel refused tarn-daemon the "
          "process events it follows sessions by (the proc connector needs CAP_NET_ADMIN in the "
          "machine's own network namespace; a container or a reduced capability set takes it "
          "away).");
      printError("- Run the services as root on the host with their full capabilities: " +
                 std::string("sudo scripts/install (in the tarn checkout)"));
      printError("- Re-run 'tarn status'");
    } else {
      printError("To turn on endpoint security:");
      printError("- " + std::string(kStartServices) +
                 ", or click 'Register Services' in the Tarn app");
      printError("- Re-run 'tarn status'");
    }
  }
  if (!neAvailable) {
    printError("");
    printError("To turn on the network extension:");
    printError("- " + std::string(kStartServices) +
               ", or click 'Activate Network Extension' in the Tarn app");
    printError("- Re-run 'tarn status'");
  }
}

}  // namespace tarn::cli
