#pragma once

#include "TarnShared/Identity.h"
#include "ne/BundleInfo.h"
#include "ne/FlowDelivery.h"
#include "ne/HostNames.h"

namespace tarn::netext {

struct ExtensionOptions {
  platform::ne::BundleInfo bundle;
  // Who may use the filter's service, and who may hand it flows: the daemon.
  PeerCheck verifyDaemon;
  platform::ne::FlowListener::PeerCheck acceptFlowSource;
  platform::ne::HostNames::Sources names;
};

// The filter process: logs its start, has the system run the provider and hands the thread to
// the main queue for good.
[[noreturn]] void runNetworkExtension(ExtensionOptions options);

}  // namespace tarn::netext
