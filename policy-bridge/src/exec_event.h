#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "session_functions.h"

namespace tarn::bridge {

// What the kernel lets an exec carry: each argument at most 32 pages (MAX_ARG_STRLEN), all of
// them together at most 6 MiB (three quarters of the largest stack limit it counts), and each
// argument takes a pointer's worth of that room as well.
inline constexpr std::size_t kMaxExecArgBytes = 32 * 4096;
inline constexpr std::size_t kMaxExecTotalBytes = 6 * 1024 * 1024;
inline constexpr std::uint32_t kMaxExecArgs = kMaxExecTotalBytes / sizeof(void*);

// The argument vector of an exec event, read through its callbacks: the count once, then for each
// index the pointer and the length. Every callback must be present; a count or a length beyond
// what the kernel allows, or a missing pointer for a non-empty argument, is refused with a text.
// Invalid UTF-8 becomes U+FFFD.
tl::expected<std::vector<std::string>, std::string> read_exec_args(const ExecEventRef& event);

}  // namespace tarn::bridge
