#pragma once

#include <cstdint>
#include <string_view>

#include "TarnShared/OverrideModel.h"

namespace tarn::daemon {

class AuthMessage;

// The file operation a handler judges.
using FileOperation = tarn::FileOperation;

// One handler per AUTH event, as the dispatcher routes them. Each starts with the prelude of
// ESClient::checkMonitored and answers the message exactly once.
class AuthEventHandlers {
 public:
  virtual ~AuthEventHandlers() = default;

  // File events.
  virtual void handleAuthOpen(AuthMessage& auth) = 0;
  virtual void handleAuthCreate(AuthMessage& auth) = 0;
  virtual void handleAuthFileOperation(AuthMessage& auth, FileOperation operation,
                                       std::string_view label) = 0;
  virtual void handleAuthRename(AuthMessage& auth) = 0;
  virtual void handleAuthAttributeOrMappingFile(AuthMessage& auth, FileOperation operation,
                                                std::string_view label) = 0;
  virtual void handleAuthFileMetadataChange(AuthMessage& auth, std::string_view label) = 0;
  virtual void handleAuthLink(AuthMessage& auth, std::string_view label) = 0;
  virtual void handleAuthExchangeData(AuthMessage& auth) = 0;
  virtual void handleAuthCopyFile(AuthMessage& auth) = 0;
  virtual void handleAuthFileProviderMaterialize(AuthMessage& auth, std::string_view label) = 0;
  virtual void handleAuthFileProviderUpdate(AuthMessage& auth, std::string_view label) = 0;

  // Exec and signal.
  virtual void handleAuthExec(AuthMessage& auth) = 0;
  virtual void handleAuthSignal(AuthMessage& auth) = 0;

  // Process access, system operations, sockets and devices.
  virtual void handleAuthProcCheck(AuthMessage& auth) = 0;
  virtual void handleAuthGetTask(AuthMessage& auth, std::string_view label) = 0;
  virtual void handleAuthProcSuspendResume(AuthMessage& auth, std::string_view label) = 0;
  virtual void handleAuthMount(AuthMessage& auth) = 0;
  virtual void handleAuthRemount(AuthMessage& auth) = 0;
  virtual void handleAuthKextLoad(AuthMessage& auth) = 0;
  virtual void handleAuthSetTime(AuthMessage& auth) = 0;
  virtual void handleAuthChroot(AuthMessage& auth) = 0;
  virtual void handleAuthUipcBind(AuthMessage& auth) = 0;
  virtual void handleAuthUipcConnect(AuthMessage& auth) = 0;
  virtual void handleAuthIOKitOpen(AuthMessage& auth) = 0;
  // Linux: kernel interfaces a session never uses.
  virtual void handleAuthKernelInterface(AuthMessage& auth) = 0;
};

}  // namespace tarn::daemon
