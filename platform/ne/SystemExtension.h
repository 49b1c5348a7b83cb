#pragma once

// How the system runs a content-filter extension process: a main queue that the process hands
// itself to, the provider's creation and start, the delivery of flows, and the stop.

#include <functional>
#include <memory>
#include <string>

#include "ne/FlowDelivery.h"
#include "ne/HostNames.h"
#include "ne/NetworkExtension.h"

namespace tarn::platform::ne {

struct SystemExtensionOptions {
  std::string flowServiceName;
  // Who may hand flows over: the daemon's event source.
  FlowListener::PeerCheck acceptFlowSource;
  HostNames::Sources names;
};

class NEProvider {
 public:
  using Factory = std::function<std::shared_ptr<NEFilterDataProvider>()>;

  // Schedules on the main queue what the system does for a filter extension: create the provider,
  // start its filter, and then hand it every flow of the flow service with the remote host name
  // the machine's name answers give. SIGTERM and SIGINT stop the filter and end the process with
  // status 0; a flow service that cannot listen (another filter holds it) ends it with status 1.
  // Returns at once; dispatchMain then runs it.
  static void startSystemExtensionMode(Factory factory, SystemExtensionOptions options);
};

// Runs the main queue on the calling thread, for ever.
[[noreturn]] void dispatchMain();
// Runs `work` on the main queue.
void dispatchAsyncMain(std::function<void()> work);

}  // namespace tarn::platform::ne
