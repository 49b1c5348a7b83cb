#pragma once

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

}  // namespace tarn::platform
