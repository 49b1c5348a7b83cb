#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tarn::policy::commands {

// Prints the last `count` matching audit records (every one when count is 0), oldest first,
// across the rotated files. Returns true when no log file was found.
bool read_logs(const std::filesystem::path& log_dir, std::uint64_t count,
               const std::optional<std::string>& session, bool deny_only, std::ostream& out,
               std::ostream& err);

// The same on standard output and standard error.
bool read_logs(const std::filesystem::path& log_dir, std::uint64_t count,
               const std::optional<std::string>& session, bool deny_only);

}  // namespace tarn::policy::commands
