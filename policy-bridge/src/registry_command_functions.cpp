/*
 * Exposes the dependency, registry and account commands as functions that return an exit status.
 * Apart from default_account_site, they hand a lambda to run_command, which sets up logging, runs
 * the core command and turns an exception into status 1. The arguments go on as they came: names,
 * versions and hosts are neither parsed nor checked here, so refusing them is up to the commands.
 */
#include "registry_command_functions.h"

#include "command_guard.h"
#include "commands/add.h"
#include "commands/info_search.h"
#include "commands/outdated.h"
#include "commands/publish.h"
#include "commands/remove.h"
#include "commands/update.h"
#include "commands/yank.h"
#include "credential_store/account_commands.h"

namespace tarn::bridge {

namespace commands = tarn::policy::commands;

// The list of names is a parameter by value and lives in this frame until run_command returns, so
// the lambda's reference to it stays valid while the command runs.
std::int32_t add_dependencies(std::string_view path, std::vector<std::string> names,
                              const std::optional<std::string>& local,
                              std::string_view registry) noexcept {
  return run_command([&] { return commands::add_dependencies(path, names, local, registry); });
}

std::int32_t remove_dependencies(std::string_view path, std::vector<std::string> names,
                                 const std::optional<std::string>& local) noexcept {
  return run_command([&] { return commands::remove_dependencies(path, names, local); });
}

std::int32_t update_dependencies(std::string_view path, std::vector<std::string> names,
                                 std::string_view registry, bool dry_run) noexcept {
  // An empty list is passed on as it is; the command, not this function, takes it to mean all
  // registry dependencies.
  return run_command([&] { return commands::update_dependencies(path, names, registry, dry_run); });
}

std::int32_t check_outdated(std::string_view path, std::string_view registry) noexcept {
  return run_command([&] { return commands::check_outdated(path, registry); });
}

std::int32_t publish_policy(std::string_view path, std::string_view readme, bool dry_run,
                            std::string_view registry) noexcept {
  return run_command([&] { return commands::publish_policy(path, readme, dry_run, registry); });
}

std::int32_t yank_policy(std::string_view name, const std::optional<std::string>& version,
                         bool undo, const std::optional<std::string>& reason,
                         std::string_view registry) noexcept {
  // Which combinations of `version`, `undo` and `reason` make sense is left to the command; absent
  // values stay absent.
  return run_command([&] { return commands::yank_policy(name, version, undo, reason, registry); });
}

std::int32_t search_policies(std::string_view query, std::uint64_t limit,
                             std::string_view registry) noexcept {
  // The limit is not capped here, so a value over 100 reaches the command unchanged.
  return run_command([&] { return commands::search_policies(query, limit, registry); });
}

std::int32_t info_policy(std::string_view name, std::string_view registry) noexcept {
  return run_command([&] { return commands::info_policy(name, registry); });
}

std::int32_t auth_login(bool force, std::string_view host) noexcept {
  // An empty host is not replaced here; the core chooses the default site, the one
  // default_account_site reports.
  return run_command([&] { return tarn::policy::auth_login(force, host); });
}

// Returns text and not an exit status, so the call goes straight to the core without run_command.
std::string default_account_site() { return tarn::policy::default_account_site(); }

std::int32_t auth_logout() noexcept {
  return run_command([] { return tarn::policy::auth_logout(); });
}

std::int32_t auth_status() noexcept {
  return run_command([] { return tarn::policy::auth_status(); });
}

}  // namespace tarn::bridge
