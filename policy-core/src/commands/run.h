#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/child_environment.h"

namespace tarn::policy {

// What a session's command is started with: the policy file and its whole environment.
struct RunPreparation {
  std::string policy_path;
  EnvironmentMap environment;
};

// The process state that run preparation reads; nothing in it is required.
struct RunContext {
  std::filesystem::path cwd;
  std::filesystem::path home;
  std::string user;
  // Entries whose name or value is not UTF-8 are left out.
  EnvironmentMap environment;

  static RunContext from_process();
};

// Finds and loads the policy (the given path, else .tarn/policy.yml in the working directory)
// with all its dependencies, prints its warnings to standard error and builds the command's
// environment, TARN_SESSION_ID included. The error is the message to show.
tl::expected<RunPreparation, std::string> prepare_run_session(
    std::optional<std::string_view> policy_path, std::string_view session_id);

// The same on a given context, with warnings written to `warnings`. A given relative policy path
// is still resolved against the process's working directory, as every command resolves paths.
tl::expected<RunPreparation, std::string> prepare_run_session(
    const RunContext& context, std::optional<std::string_view> policy_path,
    std::string_view session_id, std::ostream& warnings);

}  // namespace tarn::policy
