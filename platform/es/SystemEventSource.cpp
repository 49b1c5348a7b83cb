#include "es/SystemEventSource.h"

#include "es/linux/LinuxSystemEventSource.h"

namespace tarn::platform::es {

std::unique_ptr<SystemEventSource> makeSystemEventSource() {
  return std::make_unique<LinuxSystemEventSource>();
}

}  // namespace tarn::platform::es
