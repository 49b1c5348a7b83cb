#pragma once

#include <cstdint>
#include <exception>
#include <iostream>

#include "tracing.h"

namespace tarn::bridge {

// Runs one policy command after the logging is set up; a failure that escapes it becomes one
// error line and status 1, so nothing is thrown across the interface.
template <typename F>
std::int32_t run_command(F&& command) noexcept {
  init_tracing();
  try {
    return command();
  } catch (const std::exception& e) {
    try {
      std::cerr << "error: " << e.what() << "\n";
    } catch (...) {
    }
  } catch (...) {
  }
  return 1;
}

}  // namespace tarn::bridge
