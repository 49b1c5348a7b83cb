#pragma once

#include <memory>
#include <string>

#include "ClientConnection.h"
#include "DaemonSocketServer.h"
#include "TarnDaemonService.h"

namespace tarn::daemon {

// The entries of the daemon protocol: each checks and converts its arguments, runs the service
// body and sends its reply. Arguments of the wrong kind or number refuse the call with a text.
void dispatchDaemonCall(TarnDaemonService& service,
                        const std::shared_ptr<ClientConnection>& connection,
                        const std::string& selector, ServedCall& call);

}  // namespace tarn::daemon
