/*
 * Reads the arguments of an exec event through its callbacks into owned strings, checking each
 * reported number before relying on it.
 */
#include "exec_event.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "text/utf8_lossy.h"

namespace tarn::bridge {

tl::expected<std::vector<std::string>, std::string> read_exec_args(const ExecEventRef& event) {
  if (!event.arg_count || !event.arg_ptr || !event.arg_len) {
    return tl::unexpected(std::string("invalid exec event: a callback is missing"));
  }
  const std::uint32_t count = event.arg_count(event.event);
  // With 8-byte pointers the limit is 6291456 / 8 = 786432 arguments; that many pass and 786433
  // are refused.
  if (count > kMaxExecArgs) {
    return tl::unexpected(fmt::format("invalid exec event: {} arguments", count));
  }
  std::vector<std::string> argv;
  // The count is only a claim at this point, so at most 1024 slots are reserved up front and the
  // vector grows as arguments really arrive.
  argv.reserve(std::min<std::uint32_t>(count, 1024));
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* bytes = event.arg_ptr(event.event, i);
    const std::size_t length = event.arg_len(event.event, i);
    if (length > kMaxExecArgBytes) {
      return tl::unexpected(
          fmt::format("invalid exec event: argument {} is {} bytes long", i, length));
    }
    // The sum cannot overflow: each length was held to 131072 bytes above, and the loop stops as
    // soon as the total passes 6 MiB.
    total += length;
    if (total > kMaxExecTotalBytes) {
      return tl::unexpected(
          fmt::format("invalid exec event: arguments longer than {} bytes", kMaxExecTotalBytes));
    }
    // A null pointer with length 0 is accepted and becomes an empty argument, so the later indexes
    // keep their places.
    if (bytes == nullptr && length != 0) {
      return tl::unexpected(fmt::format("invalid exec event: argument {} has no bytes", i));
    }
    argv.push_back(tarn::policy::unicode::utf8_lossy(bytes ? std::string_view(bytes, length)
                                                           : std::string_view()));
  }
  return argv;
}

}  // namespace tarn::bridge
