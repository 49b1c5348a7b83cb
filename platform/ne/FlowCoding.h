#pragma once

// A socket flow as it travels from the daemon's event source to the filter process: one JSON
// object. Endpoint kinds: {"host": {"kind", "host", "port"}}, {"service": {"name", "type",
// "domain"}}, {"unix": {"path"}}, {"url": {"url", "host"?, "port"?}}, {"opaque": {}},
// {"unknown": {}}; the audit token as Base64; absent values are left out.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ne/NetworkExtension.h"

namespace tarn::platform::ne {

std::string encodeSocketFlow(const NEFilterSocketFlow& flow);
// The failure text names what did not fit.
tl::expected<NEFilterSocketFlow, std::string> decodeSocketFlow(std::string_view json);

}  // namespace tarn::platform::ne
