#pragma once

// The question a prompting `test` call puts to the developer on the session's terminal: a block
// of eight lines on the error stream, one key read, the block erased again. Only "a" or "A"
// allows; every other key, end of input and a read error deny.

#include <optional>
#include <string>

namespace tarn::cli {

enum class TestPromptResponse : std::int64_t { allow = 0, deny = 1 };

// Blocks until one byte has been read from `inputFd`. The texts come from other processes and
// are written with their control characters replaced.
TestPromptResponse promptTerminalDecision(const std::string& summary,
                                          const std::optional<std::string>& processName,
                                          int inputFd = 0, int outputFd = 2);

}  // namespace tarn::cli
