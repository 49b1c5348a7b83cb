#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "types/policy.h"

namespace tarn::policy {

// The user's home directory: $HOME when set and not empty, else the user database.
std::optional<std::filesystem::path> home_dir();

// The path a user typed, made absolute: "/..." stays; "~" and "~/rest" are taken against the
// home directory; anything else is joined to the working directory. Nothing is resolved or
// looked up on disk. Where the home or working directory is unknown, the text comes back as is.
std::filesystem::path resolve_path(std::string_view text);

// Replaces the file at `path` with `bytes` so that a reader sees the old or the new contents,
// never a mix: the bytes go to a new temporary file beside it, which is then renamed over it.
// The temporary file is created exclusively and never through a symbolic link, so a name
// planted in the directory is skipped, not reused; it is removed again when writing or renaming
// fails. It takes the permission bits of the regular file it replaces (a new file gets the
// default ones) and is synchronised to disk before the rename. The parent directory must exist.
tl::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

// The owner that a file written for another user is given.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// As above; the temporary file is given `owner` (through its descriptor, before the rename,
// unless it belongs to them already) so that the replaced file never belongs to the writer, even
// for a moment. The change is made with the writer's rights; a refusal is logged and does not
// fail the write.
tl::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const std::optional<FileOwner>& owner);

// Writes `policy` to `path` in canonical form (sorted and normalised against the home and
// working directories), creating missing parent directories. `policy` itself is not changed.
tl::expected<void, std::string> save_policy(const Policy& policy,
                                            const std::filesystem::path& path);

namespace detail {
// ".tmp.<pid>.<counter>": the name of the temporary file for one counter value.
std::string temp_file_name(std::uint64_t counter);
// The counter value that the next temporary file will try first.
std::uint64_t peek_temp_file_counter() noexcept;
}  // namespace detail

}  // namespace tarn::policy
