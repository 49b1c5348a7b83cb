#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::platform {

// Where a service's socket lives: root services under /run/tarn, per-user services under
// $XDG_RUNTIME_DIR/tarn. TARN_RUNTIME_DIR, when set, holds the sockets of both (tests and
// development checkouts).
enum class XPCServiceScope { system, user };

// "<dir>/<name>.sock", or the reason no path can be formed (a name that is not a plain file
// name, or a per-user service without XDG_RUNTIME_DIR).
tl::expected<std::string, std::string> serviceSocketPath(std::string_view serviceName,
                                                         XPCServiceScope scope);

// The directory part of the above.
tl::expected<std::string, std::string> serviceSocketDirectory(XPCServiceScope scope);

// Whether a file, named by its device and inode, is a socket of one of this installation's
// services: an entry of the system services' directory, of this process's own per-user directory,
// or of any user's "/run/user/<uid>/tarn". A hard link or a bind mount of such a socket is the
// same file. The directories are read with the caller's rights.
bool isServiceSocket(dev_t device, ino_t inode);

}  // namespace tarn::platform
