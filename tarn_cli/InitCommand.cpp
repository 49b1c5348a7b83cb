/*
 * Registers `init`, which passes the output path, the flags, the current directory and the
 * installed base policy to `bridge::init_policy`. The base policy is checked first, so a missing
 * one ends with status 1 before the bridge is called.
 */
#include <filesystem>
#include <optional>
#include <system_error>

#include "Commands.h"
#include "InstallLayout.h"
#include "Output.h"
#include "PolicyFileCommands.h"
#include "Utf8.h"
#include "command_functions.h"

namespace tarn::cli {
namespace {

// The directory the project's markers are looked for in.
std::optional<std::string> currentDirectory() {
  // The error-code overload turns a failure, such as a deleted working directory, into an empty
  // result instead of an exception.
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return path.string();
}

}  // namespace

void InitCommand::declare(CLI::App& command, InitCommand& values) {
  command.add_option("--policy", values.policy, "Output path for policy file")
      ->type_name("<policy>")
      ->capture_default_str();
  declareFlag(command, "--no-deps", values.noDeps, "Skip auto-detected dependencies");
  declareFlag(command, "--force", values.force, "Overwrite existing file");
  declareFlag(command, "--no-skill", values.noSkill, "Do not install a SKILL.md file");
}

std::int32_t InitCommand::run() const {
  std::optional<std::string> base;
  // With --no-deps, `base` stays empty and no installed base policy is needed.
  if (!noDeps) {
    base = basePolicyPath();
    std::error_code error;
    if (!std::filesystem::is_regular_file(*base, error) || !isValidUTF8(*base)) {
      printError("error: The base policy is not installed: " + repairUTF8(*base));
      return 1;
    }
  }
  return bridge::init_policy(policy, noDeps, force, !noSkill, currentDirectory(), base);
}

void addInitCommand(CLI::App& root) {
  addPolicyFileCommand<InitCommand>(root, "init", "Initialize a new policy file");
}

}  // namespace tarn::cli
