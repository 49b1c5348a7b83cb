/*
 * Gives each stop reason a constant text for messages; a value outside the enumeration reads as
 * "none".
 */
#include "ne/NetworkExtension.h"

namespace tarn::platform::ne {

std::string_view description(NEProviderStopReason reason) noexcept {
  switch (reason) {
    case NEProviderStopReason::none:
      return "none";
    case NEProviderStopReason::userInitiated:
      return "userInitiated";
    case NEProviderStopReason::providerFailed:
      return "providerFailed";
  }
  return "none";
}

}  // namespace tarn::platform::ne
