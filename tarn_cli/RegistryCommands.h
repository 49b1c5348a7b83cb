#pragma once

// The dependency, registry and account sub-commands: each a plain value type whose members are
// its options and arguments, the declaration of those options on its parser, and its action,
// which hands the values to one command function of the shared library and gives back the
// status that function returned. The functions print everything; the front-ends nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CommandSupport.h"

namespace tarn::cli {

struct AddCommand {
  std::string policy = ".tarn/policy.yml";
  std::optional<std::string> local;
  std::string registry = defaultRegistryURL();
  std::vector<std::string> policies;

  static void declare(CLI::App& command, AddCommand& values);
  std::int32_t run() const;
  bool operator==(const AddCommand&) const = default;
};

struct RemoveCommand {
  std::string policy = ".tarn/policy.yml";
  std::optional<std::string> local;
  std::vector<std::string> policies;

  static void declare(CLI::App& command, RemoveCommand& values);
  std::int32_t run() const;
  bool operator==(const RemoveCommand&) const = default;
};

struct UpdateCommand {
  std::string policy = ".tarn/policy.yml";
  std::string registry = defaultRegistryURL();
  bool dryRun = false;
  std::vector<std::string> deps;

  static void declare(CLI::App& command, UpdateCommand& values);
  std::int32_t run() const;
  bool operator==(const UpdateCommand&) const = default;
};

struct OutdatedCommand {
  std::string policy = ".tarn/policy.yml";
  std::string registry = defaultRegistryURL();

  static void declare(CLI::App& command, OutdatedCommand& values);
  std::int32_t run() const;
  bool operator==(const OutdatedCommand&) const = default;
};

struct PublishCommand {
  std::string policy = ".tarn/policy.yml";
  std::string readme = ".tarn/README.md";
  bool dryRun = false;
  std::string registry = defaultRegistryURL();

  static void declare(CLI::App& command, PublishCommand& values);
  std::int32_t run() const;
  bool operator==(const PublishCommand&) const = default;
};

struct YankCommand {
  std::optional<std::string> version;
  std::optional<std::string> reason;
  bool undo = false;
  std::string registry = defaultRegistryURL();
  std::string policy;

  static void declare(CLI::App& command, YankCommand& values);
  std::int32_t run() const;
  bool operator==(const YankCommand&) const = default;
};

struct SearchCommand {
  std::uint64_t limit = 10;
  std::string registry = defaultRegistryURL();
  std::string query;

  static void declare(CLI::App& command, SearchCommand& values);
  std::int32_t run() const;
  bool operator==(const SearchCommand&) const = default;
};

struct InfoCommand {
  std::string registry = defaultRegistryURL();
  std::string name;

  static void declare(CLI::App& command, InfoCommand& values);
  std::int32_t run() const;
  bool operator==(const InfoCommand&) const = default;
};

struct AuthLoginCommand {
  bool force = false;
  std::string host;

  static void declare(CLI::App& command, AuthLoginCommand& values);
  std::int32_t run() const;
  bool operator==(const AuthLoginCommand&) const = default;
};

struct AuthLogoutCommand {
  std::int32_t run() const;
};

struct AuthStatusCommand {
  std::int32_t run() const;
};

// Adds a sub-command whose options `Command::declare` fills into one value, and whose action
// runs that value and ends the command with its status.
template <typename Command>
CLI::App* addValueCommand(CLI::App& parent, const std::string& name, const std::string& about) {
  auto* command = parent.add_subcommand(name, about);
  auto values = std::make_shared<Command>();
  Command::declare(*command, *values);
  command->callback([values] { exitWithStatus(values->run()); });
  return command;
}

}  // namespace tarn::cli
