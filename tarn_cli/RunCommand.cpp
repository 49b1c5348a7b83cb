/*
 * Registers the `run` subcommand; when it is chosen, the callback checks the text options and
 * passes the parsed SessionOptions to runSession, whose result becomes the exit status.
 */
#include "CommandSupport.h"
#include "Commands.h"
#include "SessionRunner.h"

namespace tarn::cli {

void addRunCommand(CLI::App& root) {
  // Shared, because the options are filled and the callback runs during parsing, after this
  // function has returned; the callback's copy keeps them alive.
  auto options = std::make_shared<SessionOptions>();
  // Must come before the option is added: capture_default_str records the value held at that
  // moment.
  options->registry = defaultRegistryURL();
  auto* command = root.add_subcommand("run", "Run a command in a sandboxed session");
  command->add_option("--policy", options->policy,
                      "Path to YAML policy file (default: .tarn/policy.yml)");
  command->add_flag("--terminal-prompts", options->terminalPrompts,
                    "Use terminal prompts for policy decisions instead of GUI notifications");
  command->add_flag("--no-pty", options->noPty, "Disable PTY allocation (use standard I/O)");
  command->add_option("--registry", options->registry, "Base URL for the registry")
      ->capture_default_str();
  command->add_flag("--verbose", options->verbose,
                    "Enable verbose output (session info, warnings)");
  command->add_option("--id", options->sessionId,
                      "Custom session ID for debugging (default: random base36)");
  command->add_option("command", options->command, "Command to run");
  command->callback([options] {
    requireUTF8("--policy", options->policy);
    requireUTF8("--registry", options->registry);
    requireUTF8("--id", options->sessionId);
    exitWithStatus(runSession(*options));
  });
}

}  // namespace tarn::cli
