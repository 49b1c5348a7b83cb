#pragma once

// The event source's judge of network flows: a network call of a session process is handed to
// the network filter as a new flow, and the filter's verdict is the answer. A flow is refused,
// and the refusal logged, when the filter does not know the session, cannot be reached, or does
// not answer within a short bound: a session never has unfiltered network.

#include <chrono>
#include <optional>
#include <string>

#include "NEConnection.h"
#include "ProcessTracker.h"
#include "es/linux/SyscallEvent.h"
#include "log/Log.h"
#include "ne/FlowDelivery.h"

namespace tarn::daemon {

class SessionFlowRouter {
 public:
  static constexpr std::chrono::milliseconds kVerdictBound{2000};

  SessionFlowRouter(ProcessTracker& tracker, NEConnection& link, std::string flowServiceName,
                    std::chrono::milliseconds bound = kVerdictBound);

  // True allows the call (the event source then performs it); runs on the source's flow
  // workers, never on those that answer file and exec events.
  bool judge(const platform::SyscallEvent& event);

 private:
  // The session of the calling process, adopting a child of a session process the tracker has
  // not seen yet, as the authorisation prelude does.
  std::optional<std::string> sessionOf(const platform::SyscallEvent& event);

  ProcessTracker& tracker_;
  NEConnection& link_;
  platform::ne::FlowClient flows_;
  const std::chrono::milliseconds bound_;
  const platform::Logger log_;
};

}  // namespace tarn::daemon
