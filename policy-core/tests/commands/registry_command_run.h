#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/console.h"
#include "registry_client/defaults.h"

namespace tarn::testing {

// What a registry command printed, with the status it returned.
struct ConsoleRun {
  std::int32_t status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (status from a Console) with `input` as its standard input.
template <typename F>
ConsoleRun run_console(F&& command, std::string input = "") {
  std::istringstream in(std::move(input));
  std::ostringstream out, err;
  const std::int32_t status = command(policy::commands::Console{&in, &out, &err});
  return {status, out.str(), err.str()};
}

// A policy file as the canonical writer writes it: the schema line, an empty line, the body.
inline std::string canonical(std::string_view body) {
  return "# yaml-language-server: $schema=" + std::string(policy::kDefaultRegistryUrl) +
         "/schemas/policy/v1.json\n\n" + std::string(body);
}

}  // namespace tarn::testing
