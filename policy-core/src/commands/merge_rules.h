#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "types/policy.h"

namespace tarn::policy::commands {

namespace merge {
// The merge command's writer: sorts and normalises `policy` in place (later steps work on that
// form), then replaces the file at `path` with its canonical text. Creates no directories. The
// error names the file by `name`.
tl::expected<void, std::string> save_policy(Policy& policy, const std::filesystem::path& path,
                                            std::string_view name);
}  // namespace merge

// The `merge` command: simplifies the policy file at `path` (as typed) in place, first by the
// exact stage, then by wildcard proposals that are asked on `in`/`out` unless `yes`. Saves after
// the exact stage when it removed something and after each accepted proposal. Prints the
// number of rules merged; returns 0 or 1.
std::int32_t merge_rules(std::string_view path, bool yes, std::istream& in, std::ostream& out,
                         std::ostream& err);

// The same on standard input, output and error.
std::int32_t merge_rules(std::string_view path, bool yes);

}  // namespace tarn::policy::commands
