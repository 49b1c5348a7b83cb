/*
 * Builds the Linux source behind the general interface, moving both arguments into it and giving
 * the caller sole ownership.
 */
#include "es/SystemEventSource.h"

#include "es/linux/LinuxSystemEventSource.h"

namespace tarn::platform::es {

std::unique_ptr<SystemEventSource> makeSystemEventSource(EventJudge flowJudge,
                                                         std::string daemonSocket) {
  return std::make_unique<LinuxSystemEventSource>(std::move(flowJudge), std::move(daemonSocket));
}

}  // namespace tarn::platform::es
