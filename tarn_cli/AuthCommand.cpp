/*
 * Wires the auth group into the root command and turns each action's bridge result into an exit
 * status. Login has options to bind, so it goes through addValueCommand; logout and status have
 * none and use plain callbacks.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void AuthLoginCommand::declare(CLI::App& command, AuthLoginCommand& values) {
  command.add_flag("--force", values.force, "Re-authenticate even if already logged in");
  command.add_option(
      "--host", values.host,
      "Override the server base URL (default: " + bridge::default_account_site() + ")");
}

std::int32_t AuthLoginCommand::run() const { return bridge::auth_login(force, host); }

std::int32_t AuthLogoutCommand::run() const { return bridge::auth_logout(); }

std::int32_t AuthStatusCommand::run() const { return bridge::auth_status(); }

void addAuthCommand(CLI::App& root) {
  auto* auth = root.add_subcommand("auth", "Manage Tarn account authentication");
  addValueCommand<AuthLoginCommand>(*auth, "login", "Log in to an Tarn account");
  // The callback ends by throwing through exitWithStatus, even for status 0, so nothing placed
  // after that call would run.
  auth->add_subcommand("logout", "Log out of an Tarn account")->callback([] {
    exitWithStatus(AuthLogoutCommand{}.run());
  });
  auth->add_subcommand("status", "Display the current account status")->callback([] {
    exitWithStatus(AuthStatusCommand{}.run());
  });
}

}  // namespace tarn::cli
