#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace tarn::policy {

// The largest policy file that is read: far beyond any hand-written policy, small enough that a
// root daemon reading a file that a user names cannot be made to hold gigabytes.
inline constexpr std::size_t kMaxPolicyFileBytes = 16 * 1024 * 1024;

// Why a file that could be opened is still not read.
enum class PolicyFileError { NotRegularFile = 1, TooLarge = 2 };

const std::error_category& policy_file_category() noexcept;
std::error_code make_error_code(PolicyFileError error) noexcept;

// The whole contents of a policy file. The file is opened without blocking and must be a regular
// file (a FIFO would block the reader for ever, a device could be endless) of at most
// `kMaxPolicyFileBytes`; a directory is EISDIR. Errors are the system's or `PolicyFileError`s.
tl::expected<std::string, std::error_code> read_policy_file_bytes(
    const std::filesystem::path& path);

}  // namespace tarn::policy

template <>
struct std::is_error_code_enum<tarn::policy::PolicyFileError> : std::true_type {};
