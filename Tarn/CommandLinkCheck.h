#pragma once

#include "ServiceStatus.h"
#include "registration/CommandLink.h"

namespace tarn::app {

// The state of the command link: missing when nothing is there with links followed (a link
// whose target is gone counts as nothing), not a link, a link to another text (compared as
// written, not resolved), or ok. Reads the file system only; never fails.
CLISymlinkStatus checkCLISymlink(const platform::CommandLinkPaths& paths);

}  // namespace tarn::app
