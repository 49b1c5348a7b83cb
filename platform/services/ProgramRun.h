#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::platform::services {

// What a program printed on the stream it was run with captured, and how it ended.
struct ProgramOutput {
  int status = -1;  // its exit status, or 128 + the signal that ended it
  std::string text;
};

enum class OtherStreams {
  inherited,  // standard input and the stream not captured are the caller's
  discarded,  // both are /dev/null: what the program prints there is not the caller's to show
};

// Runs `argv` (no shell; argv[0] is the program's path) and waits for it, capturing
// `capturedFd` (1 or 2). An error only when it could not be started.
tl::expected<ProgramOutput, std::string> runCapturing(const std::vector<std::string>& argv,
                                                      int capturedFd, OtherStreams others);

}  // namespace tarn::platform::services
