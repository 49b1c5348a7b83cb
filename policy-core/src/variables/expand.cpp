/*
 * Replaces the leading shorthands and variables in file paths, exec paths and argument values,
 * then tidies the resulting path. All entry points end in expand, which substitutes in a fixed
 * order and gives up as soon as a step would pass its byte limit. For a whole policy, one Budget
 * is handed from pattern to pattern, so the limit covers their sum. The functions without a limit
 * use the same path with kUnbounded.
 */
#include "variables/expand.h"

#include <limits>
#include <optional>
#include <vector>

#include "text/replace.h"

namespace tarn::policy {
namespace {

// The context's values as text, computed once per expansion of a whole policy.
struct Values {
  // The two paths are converted and owned here, but user and session_id are views into the
  // context, which must outlive this object.
  std::string cwd;
  std::string home;
  std::string_view user;
  std::string_view session_id;

  explicit Values(const VariableContext& c)
      : cwd(c.cwd_text()), home(c.home_text()), user(c.user), session_id(c.session_id) {}
};

// Only these exact beginnings are replaced; "~name/x" and ".hidden" stay as written.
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
    // "/a/b/../c" splits into "", a, b, .. and c; the ".." removes b, and the join gives "/a/c". A
    // ".." with nothing before it is dropped.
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
  // The empty first piece stands for the leading slash, and ".." can remove it: "/../x" leaves
  // just "x", so the slash is put back.
  if (text.starts_with('/') && !out.starts_with('/')) out.insert(0, "/");
  return out;
}

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Replaces as text::replace_all does, unless the result would be longer than `limit`: then
// false, and nothing has been built.
bool replace_within(std::string& text, std::string_view from, std::string_view to,
                    std::size_t limit) {
  // `from` must not be empty, or the search would stop advancing and the count would never end.
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + from.size())) {
    ++count;
  }
  // Needs text.size() <= limit, or the subtraction wraps. Dividing the room that is left avoids a
  // product that could overflow. With a limit of 20, a 12-byte text holding $HOME twice and a
  // 10-byte home, 8 / 5 gives 1, which is less than 2: the result would have been 22 bytes.
  if (to.size() > from.size() && count > (limit - text.size()) / (to.size() - from.size())) {
    return false;
  }
  if (count > 0) text::replace_all(text, from, to);
  return true;
}

// The expanded text, or nothing when any step of it would pass `limit` bytes.
std::optional<std::string> expand(std::string_view text, const Values& v,
                                  std::size_t limit = kUnbounded) {
  if (text.size() > limit) return std::nullopt;
  std::string out = expand_leading(text, v);
  if (out.size() > limit || !replace_within(out, "$HOME", v.home, limit) ||
      !replace_within(out, "$CWD", v.cwd, limit) || !replace_within(out, "$USER", v.user, limit) ||
      !replace_within(out, "$TARN_SESSION_ID", v.session_id, limit)) {
    return std::nullopt;
  }
  // Runs last so that ".." can also remove pieces that came from a value: with the home /home/u,
  // "$HOME/../x" becomes "/home/x".
  return normalize(out);
}

// What is left of a budget of bytes for the expanded patterns of one policy.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : left_(bytes) {}
  // Expands `text` in place; false once the budget is spent.
  bool expand_in_place(std::string& text, const Values& v) {
    auto out = expand(text, v, left_);
    if (!out) return false;
    // Cannot wrap: expand kept the text within left_, and normalize never makes it longer.
    left_ -= out->size();
    text = std::move(*out);
    return true;
  }

 private:
  std::size_t left_;
};

bool expand_selector(ArgSelector& selector, const Values& v, Budget& budget) {
  if (auto* option = std::get_if<ArgOption>(&selector)) {
    // An option without a value has nothing to expand, costs no budget and counts as success.
    return !option->value || budget.expand_in_place(*option->value, v);
  }
  if (auto* positional = std::get_if<ArgPositional>(&selector)) {
    return budget.expand_in_place(positional->positional, v);
  }
  return true;
}

bool expand_policy(Policy& out, const Values& v, Budget& budget) {
  if (out.files) {
    for (FilesystemRule& rule : out.files->rules) {
      // The first pattern that does not fit ends the walk and leaves `out` partly expanded, so a
      // caller must discard it on false.
      if (!budget.expand_in_place(rule.path, v)) return false;
    }
  }
  if (out.exec) {
    for (ExecRule& rule : out.exec->rules) {
      if (!budget.expand_in_place(rule.path, v)) return false;
      if (!rule.args) continue;
      for (ArgSelector& selector : *rule.args) {
        if (!expand_selector(selector, v, budget)) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string expand_variables(std::string_view text, const VariableContext& context) {
  // The dereference relies on kUnbounded, since expand returns nothing only when a limit is
  // passed.
  return *expand(text, Values(context));
}

ArgSelector expand_arg_selector(const ArgSelector& selector, const VariableContext& context) {
  ArgSelector out = selector;
  Budget unbounded(kUnbounded);
  expand_selector(out, Values(context), unbounded);
  return out;
}

Policy expand_variables(const Policy& policy, const VariableContext& context) {
  Policy out = policy;
  Budget unbounded(kUnbounded);
  expand_policy(out, Values(context), unbounded);
  return out;
}

tl::expected<Policy, std::size_t> expand_variables_within(const Policy& policy,
                                                          const VariableContext& context,
                                                          std::size_t max_bytes) {
  Policy out = policy;
  Budget budget(max_bytes);
  if (!expand_policy(out, Values(context), budget)) return tl::unexpected(max_bytes);
  return out;
}

}  // namespace tarn::policy
