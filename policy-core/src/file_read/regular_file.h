#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace tarn::policy {

// The largest file that is read whole: far beyond any policy, signature, bundle or index, small
// enough that a root daemon reading a file that a user names cannot be made to hold gigabytes.
inline constexpr std::size_t kMaxReadFileBytes = 16 * 1024 * 1024;

// Why a file that could be opened is still not read.
enum class ReadFileError { NotRegularFile = 1, TooLarge = 2, ProcessFile = 3 };

const std::error_category& read_file_category() noexcept;
std::error_code make_error_code(ReadFileError error) noexcept;

// The whole contents of a file that a user may name: a policy file, or a file of the policy
// store. The file is opened without blocking and must be a regular file (a FIFO would block the
// reader for ever, a device could be endless) of at most `kMaxReadFileBytes`; a directory is
// EISDIR. A file of /proc is refused: there "self" is the reader, and a root daemon reading for a
// user would hand back its own memory map, environment or descriptors. Errors are the system's or
// `ReadFileError`s.
tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

}  // namespace tarn::policy

template <>
struct std::is_error_code_enum<tarn::policy::ReadFileError> : std::true_type {};
