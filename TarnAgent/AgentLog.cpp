#include "AgentLog.h"

namespace tarn::agent {
namespace {
constexpr const char* kSubsystem = "xyz.quorlin.tarn.agent";
}

#define TARN_AGENT_LOGGER(function, category)                   \
  const platform::Logger& function() {                          \
    static const platform::Logger logger(kSubsystem, category); \
    return logger;                                              \
  }

TARN_AGENT_LOGGER(mainLog, "main")
TARN_AGENT_LOGGER(notificationsLog, "notifications")
TARN_AGENT_LOGGER(xpcLog, "xpc")
TARN_AGENT_LOGGER(promptStoreLog, "prompt-store")
TARN_AGENT_LOGGER(daemonClientLog, "daemon-client")

#undef TARN_AGENT_LOGGER

}  // namespace tarn::agent
