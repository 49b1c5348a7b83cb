#include "CommandSupport.h"
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void SearchCommand::declare(CLI::App& command, SearchCommand& values) {
  // A count: a negative value is refused as a usage error rather than wrapped around.
  command
      .add_option("--limit", values.limit, "Limit the number of results (default: 10, max: 100)")
      ->check(countValidator());
  command.add_option("--registry", values.registry, "Base URL for the registry");
  command.add_option("query", values.query, "Policy name to search for")->required();
}

std::int32_t SearchCommand::run() const { return bridge::search_policies(query, limit, registry); }

void addSearchCommand(CLI::App& root) {
  addValueCommand<SearchCommand>(root, "search", "Search for a policy in the registry");
}

}  // namespace tarn::cli
