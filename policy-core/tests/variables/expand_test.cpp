/*
 * Checks the two expansions, which follow different rules. expand_variables works on paths: it
 * replaces "~", a leading "." and $NAME forms and then resolves dot segments, while
 * expand_env_value substitutes $NAME and ${NAME} and leaves the path structure alone. A shared
 * context supplies the values. The last test builds a context from the process environment, with
 * ScopedEnv guards controlling the user variables.
 */
#include "variables/expand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "merge/env_value.h"

namespace tarn::policy {
namespace {

// Working directory, home, user and session id, in that order.
const VariableContext kContext{"/w/p", "/Users/a", "alice", "S1"};

TEST(ExpandVariables, Paths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~", "/Users/a"},
      {"~/x", "/Users/a/x"},
      {".", "/w/p"},
      {"./x", "/w/p/x"},
      {"~x", "~x"},
      {"a/~", "a/~"},
      {"a/./b", "a/b"},
      {"$HOME/.config", "/Users/a/.config"},
      {"${HOME}/x", "${HOME}/x"},
      {"$HOMEDIR", "/Users/aDIR"},
      {"/tmp/$USER/$TARN_SESSION_ID", "/tmp/alice/S1"},
      {"/tmp/$SESSION_ID", "/tmp/$SESSION_ID"},
      {"$CWD/../shared/**", "/w/shared/**"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/../etc", "/etc"},
      {"/a/./b", "/a/b"},
      {"/a//b/../c/", "/a//c/"},  // doubled and trailing slashes stay
      {"a/../b", "b"},
      {"/a/..x/b/./c", "/a/..x/b/c"},
      {"/a/b/.", "/a/b/."},
      {"/.", "/."},
      {"$FOO/bar", "$FOO/bar"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_variables(c.in, kContext), c.out) << c.in;
}

TEST(ExpandVariables, PathsWithInvalidUtf8AreSubstitutedLossily) {
  // 0xFF and 0xFE cannot occur in UTF-8, so each becomes U+FFFD in the result.
  const VariableContext context{"/w/\xff", "/home/\xfe", "u", "S"};
  EXPECT_EQ(expand_variables("~/x", context), "/home/\xEF\xBF\xBD/x");
  EXPECT_EQ(expand_variables("$CWD", context), "/w/\xEF\xBF\xBD");
}

TEST(ExpandVariables, ArgSelectors) {
  // The option's value is expanded as a path; the option name stays.
  EXPECT_EQ(expand_arg_selector(ArgOption{"--dir", "~/src"}, kContext),
            ArgSelector(ArgOption{"--dir", "/Users/a/src"}));
  EXPECT_EQ(expand_arg_selector(ArgOption{"--dir", std::nullopt}, kContext),
            ArgSelector(ArgOption{"--dir", std::nullopt}));
  EXPECT_EQ(expand_arg_selector(ArgPositional{"$CWD/x", 2}, kContext),
            ArgSelector(ArgPositional{"/w/p/x", 2}));
  // A flag has no path part and is left alone, even with a variable in it.
  EXPECT_EQ(expand_arg_selector(ArgFlag{"-$HOME"}, kContext), ArgSelector(ArgFlag{"-$HOME"}));
  EXPECT_EQ(expand_arg_selector(ArgAny{}, kContext), ArgSelector(ArgAny{}));
}

TEST(ExpandVariables, PolicyExpandsFileAndExecPathsOnly) {
  Policy policy;
  // The action, operations and precedence are set to distinct values so that losing one of them
  // would break the comparison below.
  policy.files = FilesystemPolicy{{FilesystemRule{"~/a", Action::Deny, FileOperations(1), 7}}};
  policy.exec = ExecPolicy{{ExecRule{"./bin/tool", "run $USER",
                                     std::vector<ArgSelector>{ArgPositional{"~", std::nullopt}},
                                     Action::Allow, std::nullopt}}};
  NetworkRule network;
  network.host = HostPattern::hostname("$HOME");
  policy.network = NetworkPolicy{{network}};
  policy.environment = EnvironmentPolicy{EnvironmentRules{
      std::nullopt, std::nullopt, std::unordered_map<std::string, std::string>{{"A", "$HOME"}}}};

  const Policy expanded = expand_variables(policy, kContext);

  // Starting from a copy and changing just three strings makes the final comparison cover the
  // rest: the command "run $USER", the host "$HOME" and the environment value "$HOME" must come
  // through unexpanded.
  Policy expected = policy;
  expected.files->rules[0].path = "/Users/a/a";
  expected.exec->rules[0].path = "/w/p/bin/tool";
  expected.exec->rules[0].args = std::vector<ArgSelector>{ArgPositional{"/Users/a", std::nullopt}};
  EXPECT_EQ(expanded, expected);
}

TEST(ExpandEnvValue, BothFormsOfEveryVariable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Here the session variable is $SESSION_ID, and $TARN_SESSION_ID stays as written, the reverse
  // of the rule for paths. "~" and ".." are ordinary text.
  const Case cases[] = {
      {"$HOME/bin:$SESSION_ID", "/Users/a/bin:S1"},
      {"${SESSION_ID}-${CWD}-${HOME}-${USER}", "S1-/w/p-/Users/a-alice"},
      {"$TARN_SESSION_ID", "$TARN_SESSION_ID"},
      {"~/x", "~/x"},
      {"/a/../b", "/a/../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_env_value(c.in, kContext), c.out) << c.in;
}

// Sets or unsets a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer, so it must outlive the
  // object; the callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied first, because changing the environment can invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VariableContext, FromEnvironmentUser) {
  {
    ScopedEnv user("USER", nullptr);
    // With USER unset, the name is taken from USERNAME.
    ScopedEnv username("USERNAME", "bob");
    auto context = VariableContext::from_environment("S");
    ASSERT_TRUE(context);
    EXPECT_EQ(context->user, "bob");
    EXPECT_EQ(context->session_id, "S");
    EXPECT_EQ(context->cwd, std::filesystem::current_path());
  }
  {
    ScopedEnv user("USER", nullptr);
    ScopedEnv username("USERNAME", nullptr);
    auto context = VariableContext::from_environment("S");
    ASSERT_FALSE(context);
    // With both missing, the error names USER.
    EXPECT_EQ(context.error().to_string(), "Environment variable not set: USER");
  }
}

}  // namespace
}  // namespace tarn::policy
