/*
 * Routes a heard call to the handler its row in the call table names, and denies it when that row
 * names none that answers here.
 */
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {

Answer answerCall(Call& c) {
  // Only the number picks the handler; one that serves several calls, as answerExec does execve
  // and execveat, tells them apart itself.
  switch (rowOf(c.notif.data.nr).handler) {
    case Handler::Open:
      return answerOpen(c);
    case Handler::Names:
      return answerNames(c);
    case Handler::Attributes:
      return answerAttributes(c);
    case Handler::Listing:
      return answerListing(c);
    case Handler::Exec:
      return answerExec(c);
    case Handler::Connect:
      return answerConnect(c);
    case Handler::Bind:
      return answerBind(c);
    case Handler::Send:
      return answerSend(c);
    case Handler::Accept:
      return answerAccept(c);
    case Handler::SocketMaking:
      return answerSocketMaking(c);
    case Handler::Signal:
      return answerSignal(c);
    case Handler::SignalOwner:
      return answerSignalOwner(c);
    case Handler::ProcessAccess:
      return answerProcessAccess(c);
    case Handler::Priority:
      return answerPriority(c);
    case Handler::System:
      return answerSystem(c);
    case Handler::KernelInterface:
      return answerKernelInterface(c);
    // Listed rather than left to a default, so a compiler's enum check can point out a new Handler
    // without a case.
    case Handler::None:
    case Handler::Identity:
    case Handler::ExecutableChange:
    case Handler::SharedFsChange:
      break;
  }
  return Answer::deny();
}

}  // namespace tarn::platform::calls
