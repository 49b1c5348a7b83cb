#pragma once

// The health of the services a session depends on: the daemon with its event source, the
// network filter, and both at this program's build.

#include <cstdint>
#include <optional>
#include <string>

#include "DaemonClient.h"

namespace tarn::cli {

struct TarnStatus {
  std::optional<std::string> version;
  std::optional<std::string> buildNumber;
  std::optional<std::string> neBuildNumber;
  std::string localBuildNumber;
  std::int32_t esClientResult = -1;
  bool neAvailable = false;

  bool isHealthy() const;
  // Problem lines always, success lines only with the verbose setting on.
  void printStatus() const;
  void printFixInstructions() const;
};

namespace StatusCheck {
// Never fails: an unreachable daemon or filter shows in the fields.
TarnStatus fetchStatus(DaemonClient& client, bool checkNetworkExtension);
}  // namespace StatusCheck

}  // namespace tarn::cli
