#include "StatusCheck.h"

#include <fmt/format.h>

#include <chrono>

#include "Output.h"
#include "TarnShared/Identity.h"

namespace tarn::cli {

namespace StatusCheck {

TarnStatus fetchStatus(DaemonClient& client, bool checkNetworkExtension) {
  TarnStatus status;
  if (const auto daemon = client.getStatus()) {
    status.esClientResult = daemon->esClientResult;
    status.version = daemon->version;
    status.buildNumber = daemon->buildNumber;
  }
  if (checkNetworkExtension && client.pingNetworkExtension(std::chrono::milliseconds(500))) {
    status.neAvailable = true;
    status.neBuildNumber = client.getNetworkExtensionBuildNumber();
  }
  status.localBuildNumber = tarnBuildNumber();
  return status;
}

}  // namespace StatusCheck

namespace {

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

void TarnStatus::printFixInstructions() const {
  if (differs(buildNumber, localBuildNumber) ||
      (neAvailable && differs(neBuildNumber, localBuildNumber))) {
    printError("");
    printError("Tarn services are running an outdated version.");
    printError("To restart services, open Tarn.app and click 'Restart Services'.");
  }
  if (esClientResult != 0) {
    printError("");
    if (esClientResult == 4) {
      printError("Full Disk Access is required for Endpoint Security.");
      printError("To grant Full Disk Access:");
      printError("- Open System Settings → Privacy & Security → Full Disk Access");
      printError("- Toggle on Tarn");
      printError("- Re-run 'tarn status'");
    } else {
      printError("To turn on endpoint security:");
      printError("- Open Tarn.app");
      printError("- Click 'Register Services' and authenticate");
    }
  }
  if (!neAvailable) {
    printError("");
    printError("To turn on the network extension:");
    printError("- Open Tarn.app");
    printError("- Click 'Activate Network Extension'");
    printError("- In System Settings, toggle on TarnNetworkExtension and authenticate");
    printError("- On popup 'Tarn Would Like to Filter Network Content', click 'Allow'");
    printError("- Re-run 'tarn status'");
  }
}

}  // namespace tarn::cli
