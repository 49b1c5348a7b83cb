#include "SessionId.h"

#include "es/EndpointSecurity.h"

namespace tarn::daemon {

tl::expected<void, std::string> validateSessionId(std::string_view id) {
  const auto invalid = [] { return tl::unexpected(std::string("Invalid session id")); };
  if (id.empty() || id.size() > kMaxSessionIdBytes || id == "." || id == "..") return invalid();
  // Well-formed UTF-8 only: the lossy reading of the bytes changes nothing.
  if (platform::es::stringTokenText(id) != id) return invalid();
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '*' || c == '\\') return invalid();
    // C1 controls (U+0080..U+009F) break log lines as well.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) < 0xA0) {
      return invalid();
    }
  }
  return {};
}

}  // namespace tarn::daemon
