#include "xpc/XPCLog.h"

namespace tarn::platform {

const Logger& xpcLog() {
  // Never destroyed: pool threads may log while the process exits.
  static const Logger* logger = new Logger("xyz.quorlin.tarn", "xpc");
  return *logger;
}

}  // namespace tarn::platform
