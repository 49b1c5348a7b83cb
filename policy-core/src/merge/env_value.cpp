/*
 * Fills in the four variables by successive literal replacements on a copy of the value. The two
 * spellings do not interfere: "${CWD}" has a brace after the dollar sign, so replacing "$CWD"
 * first leaves it intact.
 */
#include "merge/env_value.h"

#include "text/replace.h"

namespace tarn::policy {

std::string expand_env_value(std::string_view value, const VariableContext& context) {
  const std::string cwd = context.cwd_text();
  const std::string home = context.home_text();
  std::string out(value);
  text::replace_all(out, "$SESSION_ID", context.session_id);
  text::replace_all(out, "${SESSION_ID}", context.session_id);
  text::replace_all(out, "$CWD", cwd);
  text::replace_all(out, "${CWD}", cwd);
  text::replace_all(out, "$HOME", home);
  text::replace_all(out, "${HOME}", home);
  text::replace_all(out, "$USER", context.user);
  text::replace_all(out, "${USER}", context.user);
  return out;
}

}  // namespace tarn::policy
