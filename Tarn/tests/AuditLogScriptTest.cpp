#include "AuditLogScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "XPCTestSupport.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the script's lines but the last (the wait for Enter) in bash; its output.
std::string runScript(const std::string& script) {
  const std::string text = readFile(script);
  // Cuts at the last line feed. This removes the read command only because the script does not end
  // in a line feed; with one at the end, the wait for Enter would remain.
  const std::string body = text.substr(0, text.rfind('\n'));
  const std::string path = script + ".run";
  std::ofstream(path) << body << "\n";
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::execl("/bin/bash", "bash", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  std::array<char, 512> buffer{};
  // read returns 0 once the last write end is closed, which is why the parent closed its own copy
  // first. The output is drained before waitpid, since a child blocked on a full pipe would never
  // end.
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;)
    out.append(buffer.data(), n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

class AuditLogScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank in the name makes the run fail if the script leaves the program path unquoted.
    program = dir.path() + "/tarn prog";
    // Each argument gets its own brackets, so an id that was split or joined shows up in the
    // output.
    std::ofstream(program) << "#!/bin/sh\nprintf 'args:'; printf ' [%s]' \"$@\"; echo\n";
    fs::permissions(program, fs::perms::owner_all);
    scripts = dir.path() + "/scripts";
    ::mkdir(scripts.c_str(), 0700);
  }
  platform::testing::RuntimeDirectory dir;
  std::string program, scripts;
};

TEST_F(AuditLogScriptTest, TheScriptHasFiveLinesAndNoFinalLineFeed) {
  // The echo line is quoted twice: '\'' closes the quotes, adds a literal quote and opens them
  // again. Bash therefore prints Running: '/opt/tarn/bin/tarn' logs --session 'A1B2C3', the
  // command as one could type it.
  const std::string text = auditLogScriptText("/opt/tarn/bin/tarn", "A1B2C3");
  EXPECT_EQ(text,
            "#!/bin/bash\n"
            "echo 'Running: '\\''/opt/tarn/bin/tarn'\\'' logs --session '\\''A1B2C3'\\'''\n"
            "'/opt/tarn/bin/tarn' logs --session 'A1B2C3'\n"
            "echo \"Exit code: $?\"\n"
            "read -p \"Press enter to close\"");
  // A slash in an id would otherwise name a subdirectory, so each becomes an underscore in the
  // file name.
  EXPECT_EQ(auditLogScriptName("a/b/c"), "tarn-logs-a_b_c.command");
}

TEST_F(AuditLogScriptTest, EveryIdPrintsAndPassesLiterally) {
  const char* ids[] = {"A1B2C3", "it's", "$(touch pwned)", "`touch pwned`", "a\"b", "x/y", "$HOME"};
  for (const std::string id : ids) {
    SCOPED_TRACE(id);
    const auto script = writeAuditLogScript(scripts, program, id);
    ASSERT_TRUE(script) << script.error();
    const std::string out = runScript(*script);
    // Compared only up to --session, because the id that follows is printed in its quoted form,
    // which for "it's" differs from the id itself.
    EXPECT_NE(out.find("Running: '" + program + "' logs --session "), std::string::npos) << out;
    EXPECT_NE(out.find("args: [logs] [--session] [" + id + "]"), std::string::npos) << out;
    EXPECT_NE(out.find("Exit code: 0"), std::string::npos) << out;
    // An executed touch would leave this file in the working directory, which the child inherits
    // from the test.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir.path() + "/pwned"));
    struct stat info {};
    ASSERT_EQ(::stat(script->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
  }
}

TEST_F(AuditLogScriptTest, ALinkAtTheScriptsNameIsReplacedNotFollowed) {
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, scripts + "/" + auditLogScriptName("S1"));
  const auto script = writeAuditLogScript(scripts, program, "S1");
  ASSERT_TRUE(script);
  // Writing through the link would have overwritten this text.
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(*script));
  // Writing again replaces the same file.
  ASSERT_TRUE(writeAuditLogScript(scripts, program, "S1"));
  EXPECT_EQ(fs::directory_iterator(scripts)->path().filename(), auditLogScriptName("S1"));
}

TEST_F(AuditLogScriptTest, AFailedWriteGivesNoScript) {
  EXPECT_FALSE(writeAuditLogScript(dir.path() + "/missing", program, "S1"));
}

TEST_F(AuditLogScriptTest, ThePrivateDirectoryMustBeTheUsersAlone) {
  const std::string runtime = dir.path() + "/runtime";
  ::mkdir(runtime.c_str(), 0700);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto made = privateScriptDirectory();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, runtime + "/tarn");
  ::chmod(made->c_str(), 0755);
  // The directory exists and has the right name, but group and others can now read it, so it is
  // refused.
  EXPECT_FALSE(privateScriptDirectory());
  fs::remove(*made);
  // The link leads to an existing directory, so the refusal is due to the link itself and not to a
  // missing target.
  fs::create_symlink(dir.path(), *made);
  EXPECT_FALSE(privateScriptDirectory());
  // Distinguishes a variable that was unset from one that was empty, so later tests find the
  // environment as it was.
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace tarn::app
