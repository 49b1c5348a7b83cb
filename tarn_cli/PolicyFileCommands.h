#pragma once

// The sub-commands that work on one policy file: init, check, lint, merge, format and expand.
// Each is a plain value whose members are its options; `declare` binds them to the parser and
// `run` hands them, unchanged, to one command function of the shared library, which prints
// everything and returns the exit status. The front-ends read no file and print nothing.

#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "CommandSupport.h"

namespace tarn::cli {

inline constexpr const char* kDefaultPolicyPath = ".tarn/policy.yml";

struct InitCommand {
  std::string policy = kDefaultPolicyPath;
  bool noDeps = false;
  bool force = false;
  bool noSkill = false;

  static void declare(CLI::App& command, InitCommand& values);
  std::int32_t run() const;
  bool operator==(const InitCommand&) const = default;
};

struct CheckCommand {
  std::string policy = kDefaultPolicyPath;
  bool offline = false;
  bool verbose = false;
  std::string registry = defaultRegistryURL();

  static void declare(CLI::App& command, CheckCommand& values);
  std::int32_t run() const;
  bool operator==(const CheckCommand&) const = default;
};

struct LintCommand {
  std::string policy = kDefaultPolicyPath;
  bool fix = false;

  static void declare(CLI::App& command, LintCommand& values);
  std::int32_t run() const;
  bool operator==(const LintCommand&) const = default;
};

struct MergeCommand {
  std::string policy = kDefaultPolicyPath;
  bool yes = false;

  static void declare(CLI::App& command, MergeCommand& values);
  std::int32_t run() const;
  bool operator==(const MergeCommand&) const = default;
};

struct FormatCommand {
  std::string policy = kDefaultPolicyPath;

  static void declare(CLI::App& command, FormatCommand& values);
  std::int32_t run() const;
  bool operator==(const FormatCommand&) const = default;
};

struct ExpandCommand {
  std::string policy = kDefaultPolicyPath;
  std::string format = "yaml";

  static void declare(CLI::App& command, ExpandCommand& values);
  std::int32_t run() const;
  bool operator==(const ExpandCommand&) const = default;
};

// The `--policy` option of every command but init, with its help text.
CLI::Option* declarePolicyOption(CLI::App& command, std::string& policy);

// A flag: off unless given, and taking no value (`--fix=false` is a usage error).
CLI::Option* declareFlag(CLI::App& command, const std::string& names, bool& flag,
                         const std::string& help);

// Adds the sub-command `name`, whose options `Command::declare` binds to one value and whose
// action runs that value once and ends the command with the status it returned.
template <typename Command>
CLI::App* addPolicyFileCommand(CLI::App& root, const std::string& name, const std::string& about) {
  auto* command = root.add_subcommand(name, about);
  auto values = std::make_shared<Command>();
  Command::declare(*command, *values);
  command->callback([values] { exitWithStatus(values->run()); });
  return command;
}

}  // namespace tarn::cli
