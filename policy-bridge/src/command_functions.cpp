/*
 * Exposes the policy file commands as functions that return an exit status and let no exception
 * out. Each command goes as a lambda to run_command, which sets up logging, runs it at once and
 * turns an exception into status 1; the arguments can be captured by reference because the lambda
 * is done before the function returns. The two update calls have no exit status, so they set up
 * logging themselves and drop a failure silently.
 */
#include "command_functions.h"

#include "command_guard.h"
#include "commands/check.h"
#include "commands/expand.h"
#include "commands/format_command.h"
#include "commands/init.h"
#include "commands/lint.h"
#include "commands/merge_rules.h"
#include "update_check/update_check.h"

namespace tarn::bridge {
namespace commands = tarn::policy::commands;

std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base) noexcept {
  return run_command(
      [&] { return commands::init_policy(path, no_deps, force, write_skill, dir, base); });
}

std::int32_t check_policy(std::string_view path, bool offline, bool verbose,
                          std::string_view registry) noexcept {
  return run_command(
      [&] { return commands::check_policy_with_config(path, offline, verbose, registry); });
}

std::int32_t format_policy(std::string_view path) noexcept {
  return run_command([&] { return commands::format_policy(path); });
}

std::int32_t expand_policy(std::string_view path, std::string_view format) noexcept {
  return run_command([&] { return commands::expand_policy(path, format); });
}

std::int32_t lint_policy(std::string_view path, bool fix) noexcept {
  return run_command([&] { return commands::lint_policy(path, fix); });
}

std::int32_t merge_policy(std::string_view path, bool yes) noexcept {
  return run_command([&] { return commands::merge_rules(path, yes); });
}

std::optional<std::string> check_for_update(std::string_view current_version) noexcept {
  init_tracing();
  try {
    return tarn::policy::update_check::check_for_update(current_version);
  } catch (...) {
    // A failed lookup looks the same to the caller as no newer release.
    return std::nullopt;
  }
}

// Gives no result, so a caller learns what the refresh recorded only through a later
// check_for_update.
void refresh_update_cache() noexcept {
  init_tracing();
  try {
    tarn::policy::update_check::refresh_cache();
  } catch (...) {
  }
}

}  // namespace tarn::bridge
