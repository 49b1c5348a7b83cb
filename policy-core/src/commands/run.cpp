/*
 * Works out what a sandboxed command starts with: the path of a policy that has been shown to
 * load, and a complete environment. Process state is captured in a context first; the main
 * overload then picks the policy path, loads the policy with its dependencies, writes its warnings
 * to the given stream and derives the child's environment from policy, variables and inherited
 * entries. A missing or unloadable policy returns a message before any environment is built.
 */
#include "commands/run.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "loader/loader.h"
#include "serialization/utf8.h"
#include "validation/validation.h"

extern char** environ;

namespace tarn::policy {
namespace {

EnvironmentMap process_environment() {
  EnvironmentMap out;
  // The first test covers a null `environ`, which is what glibc's clearenv leaves behind.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The search starts at index 1, so a leading '=' belongs to the name: "A=b=c" splits into "A"
    // and "b=c", "=A=b" into "=A" and "b". Entries without a later '=' are skipped.
    const std::size_t eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);
    // The environment is handed on as text; bytes that are not text cannot be.
    if (!serialization::is_valid_utf8(name) || !serialization::is_valid_utf8(value)) continue;
    // Does not overwrite, so the first of two entries with the same name stays.
    out.emplace(name, value);
  }
  return out;
}

std::string text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !serialization::is_valid_utf8(value)) return {};
  return value;
}

}  // namespace

RunContext RunContext::from_process() {
  RunContext context;
  std::error_code ec;
  // The error_code overload does not throw when the working directory is gone. The path is then
  // empty, and the default policy path becomes the relative ".tarn/policy.yml".
  context.cwd = std::filesystem::current_path(ec);
  if (ec) context.cwd.clear();
  context.home = home_dir().value_or(std::filesystem::path());
  context.user = text_variable("USER");
  context.environment = process_environment();
  return context;
}

tl::expected<RunPreparation, std::string> prepare_run_session(
    std::optional<std::string_view> policy_path, std::string_view session_id) {
  return prepare_run_session(RunContext::from_process(), policy_path, session_id, std::cerr);
}

tl::expected<RunPreparation, std::string> prepare_run_session(
    const RunContext& context, std::optional<std::string_view> policy_path,
    std::string_view session_id, std::ostream& warnings) {
  std::filesystem::path path;
  if (policy_path) {
    path = resolve_path(*policy_path);
  } else {
    path = context.cwd / ".tarn" / "policy.yml";
    std::error_code ec;
    // A path that cannot be searched falls through to the load, which names the cause.
    if (!std::filesystem::exists(path, ec) && !ec) {
      return tl::unexpected(fmt::format(
          "No policy file found. Expected {} or provide one with --policy <PATH>.\nRun `tarn init` "
          "to create a default policy.",
          path.string()));
    }
  }

  const VariableContext variables{context.cwd, context.home, context.user, std::string(session_id)};
  auto loaded = load_policy_with_all_deps(path);
  if (!loaded) return tl::unexpected(fmt::format("Loading policy: {}", loaded.error().to_string()));

  for (const ValidationWarning& warning : get_warnings(loaded->policy)) {
    warnings << "warning: " << warning.to_string() << "\n";
  }

  EnvironmentMap environment =
      child_environment(loaded->environment, variables, context.environment);
  // Comes after the child environment is built, so this session's ID replaces a value that was
  // inherited or set there.
  environment.insert_or_assign("TARN_SESSION_ID", std::string(session_id));
  return RunPreparation{path.string(), std::move(environment)};
}

}  // namespace tarn::policy
