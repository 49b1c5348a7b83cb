// A directory that moves carries every path beneath it along: a rule that denies one of them
// must still deny it at the new place, or the move is refused.

#include <sys/stat.h>

#include <fmt/format.h>

#include "AuthorizationHandlers.h"

namespace tarn::daemon {

namespace es = platform::es;

bool AuthorizationHandlers::moveEscapesDeny(const ActingProcess& process,
                                            const es::es_file_t& directory,
                                            const std::string& destination) {
  if (!S_ISDIR(directory.stat.st_mode)) return false;
  const auto source = es::stringTokenText(directory.path);
  if (!source) return false;
  const SessionPolicyRef policy = tracker_.getSessionPolicy(process.token);
  if (!policy) return false;
  const auto escaping = policy->moveEscapesDeny(*source, destination);
  if (!escaping) return false;
  log_.error(
      fmt::format("Refusing to move {} to {} for pid={}: {} would leave the rule that "
                  "denies it",
                  *source, destination, process.pid, *escaping));
  // On record as what it is: a move of the denied path.
  evaluateFilesystemAccess(process, *escaping, FileOperation::rename, "RENAME");
  return true;
}

}  // namespace tarn::daemon
