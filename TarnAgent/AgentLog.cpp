#include "AgentLog.h"

namespace tarn::agent {
namespace {
constexpr const char* kSubsystem = "xyz.quorlin.tarn.agent";
}

// Never destroyed: the agent's queues and connection threads may still log while the process
// exits, after function-local statics have gone.
#define TARN_AGENT_LOGGER(function, category)                                           \
  const platform::Logger& function() {                                                  \
    static const platform::Logger* logger = new platform::Logger(kSubsystem, category); \
    return *logger;                                                                     \
  }

TARN_AGENT_LOGGER(mainLog, "main")
TARN_AGENT_LOGGER(notificationsLog, "notifications")
TARN_AGENT_LOGGER(xpcLog, "xpc")
TARN_AGENT_LOGGER(promptStoreLog, "prompt-store")
TARN_AGENT_LOGGER(daemonClientLog, "daemon-client")

#undef TARN_AGENT_LOGGER

}  // namespace tarn::agent
