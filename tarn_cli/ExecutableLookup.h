#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::cli {

// A name with a "/" comes back unchanged (unchecked); a bare name is looked up in the
// directories of `searchPath` in order (empty parts skipped, never the current directory), and
// the first executable regular file for the current user wins. No search path: nothing.
std::optional<std::string> resolveExecutable(std::string_view name,
                                             const std::optional<std::string>& searchPath);
// The same with this program's own PATH.
std::optional<std::string> resolveExecutable(std::string_view name);

}  // namespace tarn::cli
