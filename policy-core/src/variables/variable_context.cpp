/*
 * Collects the values behind the policy variables from the running process and renders its paths
 * as UTF-8 text. from_environment stops at the first value it cannot determine, in the order CWD,
 * HOME, USER, and names it in the error.
 */
#include "variables/variable_context.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "serialization/utf8.h"
#include "text/utf8_lossy.h"

namespace tarn::policy {
namespace {

std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so a malformed $USER also leads to $USERNAME.
  if (value == nullptr || !serialization::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string VarError::to_string() const {
  return fmt::format("Environment variable not set: {}", name);
}

tl::expected<VariableContext, VarError> VariableContext::from_environment(std::string session_id) {
  std::error_code ec;
  // The error_code overload reports a failure, such as a deleted working directory, without
  // throwing.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(VarError{"CWD"});
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return tl::unexpected(VarError{"HOME"});
  std::optional<std::string> user = text_variable("USER");
  if (!user) user = text_variable("USERNAME");
  if (!user) return tl::unexpected(VarError{"USER"});
  return VariableContext{std::move(cwd), std::move(*home), std::move(*user), std::move(session_id)};
}

std::string VariableContext::cwd_text() const { return unicode::utf8_lossy(cwd.native()); }
std::string VariableContext::home_text() const { return unicode::utf8_lossy(home.native()); }

}  // namespace tarn::policy
