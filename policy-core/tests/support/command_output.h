#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

namespace tarn::testing {

// What a command that prints its own output left behind.
struct CommandOutput {
  std::int32_t status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (status from (out, err)) with string streams.
template <typename F>
CommandOutput capture(F&& command) {
  std::ostringstream out, err;
  const std::int32_t status = std::forward<F>(command)(out, err);
  return {status, out.str(), err.str()};
}

}  // namespace tarn::testing
