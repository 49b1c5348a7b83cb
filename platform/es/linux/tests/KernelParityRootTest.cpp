// Calls the daemon performs for a process give what the kernel gives: each row runs the same
// probe command bare and supervised (allowing everything), on two copies of one fixture, and
// compares the status (the call's errno) and the files left behind.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SupervisorFixture.h"

namespace tarn::platform::testing {
namespace {

namespace fs = std::filesystem;

struct ParityCase {
  const char* name;
  std::function<void(const TempDir&)> fixture;
  std::vector<std::string> command;  // probe arguments; "{dir}" is the fixture's directory
  bool asUser = false;               // run as nobody (the fixture is handed to nobody)
};

std::vector<std::string> expand(const ParityCase& c, const std::string& dir) {
  std::vector<std::string> argv;
  if (c.asUser) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(Supervisor::probe());
  for (std::string arg : c.command) {
    for (std::size_t at; (at = arg.find("{dir}")) != std::string::npos;) {
      arg.replace(at, 5, dir);
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

int runBare(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a call can change in the fixture: every name with its type, size and mode.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    out.push_back(fs::relative(entry.path(), dir).string() + " " + std::to_string(st.st_mode) +
                  " " + (S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "-") + " " +
                  std::to_string(st.st_uid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void handToUser(const TempDir& d) {
  for (const auto& entry : fs::recursive_directory_iterator(d.path())) {
    lchown(entry.path().c_str(), 65534, 65534);
  }
  chown(d.path().c_str(), 65534, 65534);
}

void parity(Supervisor& sup, const ParityCase& c) {
  SCOPED_TRACE(c.name);
  TempDir bare, supervised;
  for (const TempDir* d : {&bare, &supervised}) {
    if (c.fixture) c.fixture(*d);
    if (c.asUser) handToUser(*d);
  }
  const int expected = runBare(expand(c, bare.path()));
  const RunResult got = sup.run(expand(c, supervised.path()));
  ASSERT_TRUE(got.launchError.empty()) << got.launchError;
  EXPECT_EQ(got.exitCode, expected) << "bare errno " << expected << ", supervised " << got.exitCode;
  EXPECT_EQ(listing(supervised.path()), listing(bare.path()));
}

class KernelParityRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
  }
  Supervisor sup;
};

const auto nonEmptyDir = [](const TempDir& d) {
  d.sub("full");
  d.file("full/inner");
};
const auto plainFile = [](const TempDir& d) { d.file("file", "content"); };

// A failed call stays a failure: the answer never turns it into a success.
TEST_F(KernelParityRootTest, FailedCallsFailAsBare) {
  const std::vector<ParityCase> cases = {
      {"rmdir of a non-empty directory", nonEmptyDir, {"rmdir", "{dir}/full"}},
      {"unlinkat(AT_REMOVEDIR) of a non-empty directory",
       nonEmptyDir,
       {"unlink", "{dir}/full", "dir"}},
      {"unlink of a directory", nonEmptyDir, {"unlink", "{dir}/full", "at"}},
      {"truncate of a directory", nonEmptyDir, {"truncate", "{dir}/full"}},
      {"mkdir over a file", plainFile, {"mkdir", "{dir}/file", "at"}},
      {"rename of a directory over a file",
       [](const TempDir& d) {
         nonEmptyDir(d);
         plainFile(d);
       },
       {"rename", "{dir}/full", "{dir}/file", "at"}},
      {"link over an existing name", plainFile, {"link", "{dir}/file", "{dir}/file", "at"}},
      {"bind to a path already bound", nullptr, {"bind-twice", "{dir}/sock"}},
      {"bind to an abstract name already bound", nullptr, {"bind-twice", "@tarn-parity-taken"}},
      {"sendto a name nobody receives on", nullptr, {"sendto-unix", "{dir}/nobody", "to"}},
      {"sendmsg to a name nobody receives on", nullptr, {"sendto-unix", "{dir}/nobody", "msg"}},
      {"chown to root by an ordinary user", plainFile, {"chown-root", "{dir}/file"}, true},
      {"setxattr in a namespace the user may not write",
       plainFile,
       {"setxattr", "{dir}/file", "trusted.tag"},
       true},
  };
  for (const auto& c : cases) parity(sup, c);
}

}  // namespace
}  // namespace tarn::platform::testing
