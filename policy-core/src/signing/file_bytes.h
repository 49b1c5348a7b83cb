#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace tarn::policy {

// The whole content of a file, or the operating system's text for the failure. The file is read
// as `read_regular_file` reads it: without blocking, only a regular file, at most 16 MiB.
tl::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `path` (created or truncated, `mode` for a new file); the system's text on
// failure.
tl::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode = 0666);

// The operating system's text for an errno value.
std::string system_error_text(int error);

}  // namespace tarn::policy
