#pragma once

// Session options as the command line of the session child (SessionChild.cpp): the flags that
// are set, the valued options, then "--" and the command word for word. Each value is one word,
// so every byte of it crosses unchanged.

#include <optional>
#include <string>
#include <vector>

#include "SessionRunner.h"

namespace tarn::cli::testing {

inline std::vector<std::string> sessionChildArguments(const SessionOptions& options) {
  std::vector<std::string> words;
  if (options.observe) words.emplace_back("--observe");
  if (options.overwriteDenied) words.emplace_back("--overwrite-denied");
  if (options.terminalPrompts) words.emplace_back("--terminal-prompts");
  if (options.noPty) words.emplace_back("--no-pty");
  if (options.verbose) words.emplace_back("--verbose");
  if (options.policy) words.insert(words.end(), {"--policy", *options.policy});
  if (options.sessionId) words.insert(words.end(), {"--session-id", *options.sessionId});
  words.insert(words.end(), {"--registry", options.registry, "--"});
  words.insert(words.end(), options.command.begin(), options.command.end());
  return words;
}

// The options back from `words`; nothing when a word is unknown, a value or the "--" is missing.
inline std::optional<SessionOptions> parseSessionChildArguments(
    const std::vector<std::string>& words) {
  SessionOptions options;
  auto word = words.begin();
  for (; word != words.end() && *word != "--"; ++word) {
    const std::string& name = *word;
    if (name == "--observe") {
      options.observe = true;
    } else if (name == "--overwrite-denied") {
      options.overwriteDenied = true;
    } else if (name == "--terminal-prompts") {
      options.terminalPrompts = true;
    } else if (name == "--no-pty") {
      options.noPty = true;
    } else if (name == "--verbose") {
      options.verbose = true;
    } else if (name == "--policy" || name == "--session-id" || name == "--registry") {
      if (++word == words.end()) return std::nullopt;
      if (name == "--policy") {
        options.policy = *word;
      } else if (name == "--session-id") {
        options.sessionId = *word;
      } else {
        options.registry = *word;
      }
    } else {
      return std::nullopt;
    }
  }
  if (word == words.end()) return std::nullopt;
  options.command.assign(word + 1, words.end());
  return options;
}

}  // namespace tarn::cli::testing
