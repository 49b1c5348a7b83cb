#include "es/SystemEventSource.h"

#include "es/linux/LinuxSystemEventSource.h"

namespace tarn::platform::es {

std::unique_ptr<SystemEventSource> makeSystemEventSource(EventJudge flowJudge) {
  return std::make_unique<LinuxSystemEventSource>(std::move(flowJudge));
}

}  // namespace tarn::platform::es
