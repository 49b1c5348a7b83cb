/*
 * Binds options to variables the caller owns, which must still exist when the command line is
 * parsed, because CLI11 writes through the references then.
 */
#include "PolicyFileCommands.h"

namespace tarn::cli {

CLI::Option* declarePolicyOption(CLI::App& command, std::string& policy) {
  return command.add_option("--policy", policy, "Policy file path (default: .tarn/policy.yml)")
      ->type_name("<policy>");
}

CLI::Option* declareFlag(CLI::App& command, const std::string& names, bool& flag,
                         const std::string& help) {
  return command.add_flag(names, flag, help)->disable_flag_override();
}

}  // namespace tarn::cli
