#include "variables/expand.h"

#include <vector>

#include "text/replace.h"

namespace tarn::policy {
namespace {

// The context's values as text, computed once per expansion of a whole policy.
struct Values {
  std::string cwd;
  std::string home;
  std::string_view user;
  std::string_view session_id;

  explicit Values(const VariableContext& c)
      : cwd(c.cwd_text()), home(c.home_text()), user(c.user), session_id(c.session_id) {}
};

std::string expand_leading(std::string_view text, const Values& v) {
  if (text == "~") return v.home;
  if (text == ".") return v.cwd;
  std::string out(text);
  if (text.starts_with("~/")) out = v.home + "/" + std::string(text.substr(2));
  if (out.starts_with("./")) out = v.cwd + "/" + out.substr(2);
  return out;
}

// Drops "." pieces and lets ".." remove the piece before it; empty pieces stay.
std::string normalize(const std::string& text) {
  if (text.find("/..") == std::string::npos && text.find("/./") == std::string::npos) return text;
  std::vector<std::string_view> kept;
  std::string_view rest(text);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (text.starts_with('/') && !out.starts_with('/')) out.insert(0, "/");
  return out;
}

std::string expand(std::string_view text, const Values& v) {
  std::string out = expand_leading(text, v);
  text::replace_all(out, "$HOME", v.home);
  text::replace_all(out, "$CWD", v.cwd);
  text::replace_all(out, "$USER", v.user);
  text::replace_all(out, "$TARN_SESSION_ID", v.session_id);
  return normalize(out);
}

ArgSelector expand_selector(const ArgSelector& selector, const Values& v) {
  if (const auto* option = std::get_if<ArgOption>(&selector)) {
    ArgOption out = *option;
    if (out.value) out.value = expand(*out.value, v);
    return out;
  }
  if (const auto* positional = std::get_if<ArgPositional>(&selector)) {
    return ArgPositional{expand(positional->positional, v), positional->index};
  }
  return selector;
}

}  // namespace

std::string expand_variables(std::string_view text, const VariableContext& context) {
  return expand(text, Values(context));
}

ArgSelector expand_arg_selector(const ArgSelector& selector, const VariableContext& context) {
  return expand_selector(selector, Values(context));
}

Policy expand_variables(const Policy& policy, const VariableContext& context) {
  const Values v(context);
  Policy out = policy;
  if (out.files) {
    for (FilesystemRule& rule : out.files->rules) rule.path = expand(rule.path, v);
  }
  if (out.exec) {
    for (ExecRule& rule : out.exec->rules) {
      rule.path = expand(rule.path, v);
      if (rule.args) {
        for (ArgSelector& selector : *rule.args) selector = expand_selector(selector, v);
      }
    }
  }
  return out;
}

}  // namespace tarn::policy
