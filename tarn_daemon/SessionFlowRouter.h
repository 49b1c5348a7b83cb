#pragma once

// The event source's judge of network flows: a network call of a session process is handed to
// the network filter as a new flow, and the filter's verdict is the answer. A flow is refused
// when the filter does not know the session, cannot be reached, or does not answer within a
// short bound: a session never has unfiltered network. Such a refusal is logged, audited and
// told to the session as the filter's own refusals are. A socket the network rules cannot
// express is refused here whatever the policy says, and audited.
//
// An allow the filter marks as reusable is given again to the session's flows to the same
// endpoint without asking the filter, while the filter's policy generation, its host names and
// the verdict's time bound stand (FlowVerdictCache); each such flow is audited as the filter's
// report of it would be.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "FlowVerdictCache.h"
#include "NEConnection.h"
#include "ProcessTracker.h"
#include "RefusalNotices.h"
#include "TarnShared/Denial.h"
#include "es/linux/SyscallEvent.h"
#include "log/Log.h"
#include "ne/FlowDelivery.h"

namespace tarn::daemon {

class SessionFlowRouter {
 public:
  static constexpr std::chrono::milliseconds kVerdictBound{2000};
  using DenialSender = std::function<void(const std::string& sessionId, const Denial& denial)>;

  SessionFlowRouter(ProcessTracker& tracker, NEConnection& link, std::string flowServiceName,
                    std::chrono::milliseconds bound = kVerdictBound);

  // Where the notices of refusals made here go (the session connections); set before flows
  // arrive.
  void setDenialSender(DenialSender send) { sendDenial_ = std::move(send); }

  // True allows the call (the event source then performs it). It may wait for the filter, and
  // so runs on the source's flow workers, except for a flow marked `keptVerdictOnly`: that one
  // (on the workers that answer file and exec events) is allowed on a kept allow alone, and
  // false then only means that the call is to be judged again where it may wait.
  bool judge(const platform::SyscallEvent& event);

  // Verdicts kept for reuse now; for tests.
  std::size_t reusableVerdicts() const { return verdicts_.size(); }

 private:
  // The session of the calling process, adopting a child of a session process the tracker has
  // not seen yet, as the authorisation prelude does.
  std::optional<std::string> sessionOf(const platform::SyscallEvent& event);
  // A flow refused before the filter judged it: logged, audited and told to the session.
  bool refuse(const std::string& session, const platform::SyscallEvent& event,
              std::string_view why);
  // A socket the rules cannot express: logged and audited.
  bool refuseSocket(const std::optional<std::string>& session, const platform::SyscallEvent& event);

  // A reusable allow that still stands for the flow: audited and true.
  bool allowedAgain(const std::string& session, const platform::SyscallEvent& event);

  ProcessTracker& tracker_;
  NEConnection& link_;
  platform::ne::FlowClient flows_;
  FlowVerdictCache verdicts_;
  RefusalNotices notices_;
  const std::chrono::milliseconds bound_;
  const platform::Logger log_;
  DenialSender sendDenial_;
};

// How a refused socket is named in its audit record and log line ("inet raw socket, protocol
// 17").
std::string socketDescription(int family, int type, int protocol);

}  // namespace tarn::daemon
