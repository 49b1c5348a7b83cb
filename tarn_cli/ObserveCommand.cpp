/*
 * Registers `observe`: the option values land in one `SessionOptions`, and after parsing the
 * callback checks the policy, registry and ID as UTF-8, calls `runSession` and exits with its
 * status.
 */
#include "CommandSupport.h"
#include "Commands.h"
#include "SessionRunner.h"

namespace tarn::cli {

void addObserveCommand(CLI::App& root) {
  // Shared with the callback, since the options are filled and used after this function returns.
  auto options = std::make_shared<SessionOptions>();
  // Set here and bound to no option, so the command line cannot turn it off.
  options->observe = true;
  // Must come before the option is added, as `capture_default_str` records the value held at that
  // moment for the help text.
  options->registry = defaultRegistryURL();
  auto* command =
      root.add_subcommand("observe", "Run a command in observation mode (allows unknown actions)");
  command->add_option("--policy", options->policy,
                      "Path to YAML policy file (default: .tarn/policy.yml)");
  command->add_flag("--overwrite-denied", options->overwriteDenied,
                    "Also allow actions that are explicitly denied by the policy");
  command->add_option("--id", options->sessionId,
                      "Custom session ID for debugging (default: random base36)");
  command->add_flag("--no-pty", options->noPty, "Disable PTY allocation (use standard I/O)");
  command->add_option("--registry", options->registry, "Base URL for the registry")
      ->capture_default_str();
  command->add_flag("--verbose", options->verbose,
                    "Enable verbose output (session info, warnings)");
  command->add_option("command", options->command, "Command to run");
  command->callback([options] {
    requireUTF8("--policy", options->policy);
    requireUTF8("--registry", options->registry);
    requireUTF8("--id", options->sessionId);
    exitWithStatus(runSession(*options));
  });
}

}  // namespace tarn::cli
