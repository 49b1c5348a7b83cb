/*
 * Gives the user a random identifier that stays the same between runs by keeping it as text in a
 * file. `get_or_create` first tries to read and parse the stored text; when that yields nothing it
 * generates a new value and writes it through a temporary file. Storage problems are logged and
 * not returned, so the caller gets a usable value in every case, though an unsaved one lasts only
 * for that call.
 */
#include "identity.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "logging/logging.h"
#include "settings.h"
#include "signing/file_bytes.h"

namespace tarn::telemetry {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank character was found above, so the search from the end succeeds too.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid id;
  uuid_generate_random(id.bytes_.data());
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The wrappers are told apart by total length: 9 + 36 = 45 with the prefix, 1 + 36 + 1 = 38 in
  // braces. Both need the hyphenated form inside, so 32 bare digits in braces (34 characters) are
  // refused, as is a prefix in mixed case.
  if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;

  Uuid id;
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // Hyphens stand before bytes 4, 6, 8 and 10. The length was fixed at 36 or 32 above, so
    // reading two digits per byte ends exactly at the end of the text.
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes_[byte] = static_cast<std::uint8_t>(high * 16 + low);
    at += 2;
  }
  return id;
}

std::string Uuid::to_string() const {
  // 36 characters plus the terminating zero that libuuid writes.
  char text[37];
  uuid_unparse_lower(bytes_.data(), text);
  return std::string(text, 36);
}

namespace identity {

Uuid get_or_create() {
  const auto home = policy::home_dir();
  if (!home) {
    TARN_LOG(Warn, "telemetry: no identity file");
    return Uuid::new_v4();
  }
  const std::filesystem::path path = *home / ".tarn" / "telemetry_id";

  // A missing file is normal on a first run and leads to a new identity without a warning.
  if (settings::detail::metadata_readable(path)) {
    if (auto text = policy::read_file_bytes(path); !text) {
      // A failed read or an invalid text falls through to generation below. Trimming matters
      // because `parse` accepts exact lengths only, and a final newline would make 37 characters.
      TARN_LOG(Warn, fmt::format("telemetry: failed to read identity: {}", text.error()));
    } else if (auto stored = Uuid::parse(trim(*text))) {
      return *stored;
    } else {
      TARN_LOG(Warn, "telemetry: identity file contains invalid UUID, regenerating");
    }
  }

  const Uuid id = Uuid::new_v4();
  TARN_LOG(Debug, "telemetry: generated new identity");
  if (!path.has_parent_path()) {
    TARN_LOG(Warn, fmt::format("telemetry: no parent path for: {}", path.string()));
    return id;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to create identity dir: {}", ec.message()));
    return id;
  }
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the target in one step; readers find the old text or the new one, not a part. The
  // mode is set before the file gets its final name.
  std::filesystem::path temp = path;
  temp += ".tmp";
  if (auto written = policy::write_file_bytes(temp, id.to_string()); !written) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to write identity: {}", written.error()));
    return id;
  }
  ::chmod(temp.c_str(), 0600);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    TARN_LOG(Warn, fmt::format("telemetry: failed to rename identity file: {}",
                               policy::system_error_text(errno)));
  }
  return id;
}

}  // namespace identity
}  // namespace tarn::telemetry
