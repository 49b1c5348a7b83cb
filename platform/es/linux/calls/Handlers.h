#pragma once

// The handlers of the calls the daemon hears, one per kind of call (CallTable.h names each row's
// handler), and the dispatch from a call's row to its handler.

#include <sys/stat.h>

#include "es/linux/CallContext.h"
#include "es/linux/calls/CallTable.h"

namespace tarn::platform::calls {

Answer answerOpen(Call& c);

// Whether an open of a file with status `st` that the read floor covers is left to the kernel
// (see ReadFloor.h): a read-only open of a regular file or a directory, by a call whose flags
// the kernel cannot read anew, that can neither create nor truncate whatever the path names by
// then.
bool kernelMayOpenBeneathFloor(long nr, int flags, const struct stat& st) noexcept;
Answer answerNames(Call& c);
Answer answerAttributes(Call& c);
Answer answerListing(Call& c);
Answer answerExec(Call& c);
Answer answerConnect(Call& c);
Answer answerBind(Call& c);
Answer answerSend(Call& c);
Answer answerAccept(Call& c);
Answer answerSocketMaking(Call& c);
Answer answerSignal(Call& c);
Answer answerSignalOwner(Call& c);
Answer answerProcessAccess(Call& c);
Answer answerPriority(Call& c);
Answer answerSystem(Call& c);
Answer answerKernelInterface(Call& c);

// Answers a heard call by its row's handler. Rows whose handler needs the event source's own
// state (identity changes, an executable that may change) are answered there and never reach
// this; a call with no handler is refused.
Answer answerCall(Call& c);

}  // namespace tarn::platform::calls
