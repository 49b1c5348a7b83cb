#pragma once

// Where a symbolic link leads, found without changing the access time of the links read on the
// way: the call being judged does not read them (it acts on the link itself), so judging it
// must not either.

#include <optional>
#include <string>

namespace tarn::daemon {

// The canonical path `link` (absolute) resolves to, as realpath gives it; absent when it cannot
// be resolved (dangling, a loop). On a relatime mount a plain read sets a link's access time when
// the link changed since its last read, or a day has passed: such a link is read through a
// detached copy of the mount tree on which reads do not change access times.
std::optional<std::string> linkTarget(const std::string& link);

}  // namespace tarn::daemon
