// Calls the daemon performs for a process give what the kernel gives: each row runs the same
// probe command bare and supervised (allowing everything), on two copies of one fixture, and
// compares the status (the call's errno) and the files left behind.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SupervisorFixture.h"
#include "es/linux/WaitingOpens.h"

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

RunResult runBare(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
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

// Everything but the entries named "root-..." (another's files, which the user may not change;
// a file of the fixture's rather than a system one, which a faulty supervisor would change).
void handToUser(const TempDir& d) {
  for (const auto& entry : fs::recursive_directory_iterator(d.path())) {
    if (entry.path().filename().string().rfind("root-", 0) == 0) continue;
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
  const RunResult expected = runBare(expand(c, bare.path()));
  const RunResult got = sup.run(expand(c, supervised.path()));
  ASSERT_TRUE(got.launchError.empty()) << got.launchError;
  EXPECT_EQ(got.exitCode, expected.exitCode)
      << "bare errno " << expected.exitCode << ", supervised " << got.exitCode;
  EXPECT_EQ(got.output, expected.output);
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
// Looks a name up that is not there.
void missing(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
}
// Root's files beside the user's: one anyone reads, one only root reads.
const auto rootFiles = [](const TempDir& d) {
  d.file("root-file", "content");
  chmod((d.path() + "/root-file").c_str(), 0644);
  d.file("root-secret", "content");
  chmod((d.path() + "/root-secret").c_str(), 0600);
};

const auto executableFifo = [](const TempDir& d) { mkfifo((d.path() + "/fifo").c_str(), 0755); };

const auto lockedDir = [](const TempDir& d) {
  d.sub("locked");
  d.file("locked/f");
  chmod((d.path() + "/locked").c_str(), 0400);
};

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
      {"unlink in a directory the user cannot search",
       lockedDir,
       {"unlink", "{dir}/locked/f", "at"},
       true},
      {"rename in a directory the user cannot search",
       lockedDir,
       {"rename", "{dir}/locked/f", "{dir}/moved", "at"},
       true},
      {"setxattr in a namespace the user may not write",
       plainFile,
       {"setxattr", "{dir}/file", "trusted.tag"},
       true},
      // The identity a thread took by itself, not its process's, and not one kept from
      // before it changed.
      {"open by a thread that became nobody",
       [](const TempDir& d) {
         plainFile(d);
         chmod((d.path() + "/file").c_str(), 0600);
       },
       {"thread-as-nobody-open", "{dir}/file"}},
      {"exec of a missing file", nullptr, {"exec", "{dir}/missing"}},
      {"exec of a directory", nonEmptyDir, {"exec", "{dir}/full"}},
      {"exec of a file without execute permission", plainFile, {"exec", "{dir}/file"}},
      {"exec through a file as a directory", plainFile, {"exec", "{dir}/file/x"}},
      {"exec in a directory the user cannot search", lockedDir, {"exec", "{dir}/locked/f"}, true},
      // Not a regular file: refused before anything opens it (a FIFO's open would wait for a
      // writer), for the program and for a script's interpreter alike.
      {"exec of a FIFO", executableFifo, {"exec", "{dir}/fifo"}},
      {"exec of a script whose interpreter is a FIFO",
       [](const TempDir& d) {
         executableFifo(d);
         d.file("script", "#!" + d.path() + "/fifo\n");
         chmod((d.path() + "/script").c_str(), 0755);
       },
       {"exec", "{dir}/script"}},
      // The kernel reads a script's first line whatever its user may read: the interpreter
      // runs, and fails to read the script.
      {"exec of a script its user may only execute",
       [](const TempDir& d) {
         d.file("script", "#!/bin/sh\necho ran\n");
         chmod((d.path() + "/script").c_str(), 0111);
       },
       {"exec", "{dir}/script"},
       true},
      // Told to the daemon, then the kernel's own: 13 is PR_SET_MM_EXE_FILE.
      {"prctl(PR_SET_MM) of an unknown field", nullptr, {"set-mm", "999", "0"}},
      {"prctl(PR_SET_MM) of the executable to a closed fd", nullptr, {"set-mm", "13", "999"}},
      {"prctl(PR_SET_MM) by an ordinary user", nullptr, {"set-mm", "13", "0"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

const auto withLinks = [](const TempDir& d) {
  plainFile(d);
  d.sub("sub");
  symlink("file", (d.path() + "/link").c_str());
  symlink("made", (d.path() + "/dangling").c_str());
  symlink("dangling", (d.path() + "/chain").c_str());
  symlink((d.path() + "/sub/made-absolute").c_str(), (d.path() + "/absolute").c_str());
  symlink("missing-dir/made", (d.path() + "/nowhere").c_str());
};

// Opens, names and links: the same answers, the same files made.
TEST_F(KernelParityRootTest, OpensAndNamesAsBare) {
  const std::vector<ParityCase> cases = {
      {"O_PATH open of a file", withLinks, {"open", "{dir}/file", "path", "at"}},
      // Not by openat2: its O_PATH opens are refused (EOPNOTSUPP), as the flags it reads from
      // memory could change after the judgement and its descriptor cannot be installed.
      {"O_PATH open of a directory", withLinks, {"open", "{dir}/sub", "path", "at"}},
      {"O_PATH|O_NOFOLLOW open of a link",
       withLinks,
       {"open", "{dir}/link", "path-nofollow", "at"}},
      {"O_PATH open of a missing name", withLinks, {"open", "{dir}/missing", "path", "at"}},
      // More threads than keep files of their own: the later ones are answered alike.
      {"opens by 100 threads at once", withLinks, {"threads-open", "100", "{dir}/file"}},
      {"openat in a directory a thread opened in a descriptor table of its own",
       withLinks,
       {"thread-own-table-openat", "{dir}", "file"}},
      {"listing of a directory a thread opened in a descriptor table of its own",
       withLinks,
       {"thread-own-table-getdents", "{dir}/sub"}},
      {"connect of a socket a thread made in a descriptor table of its own",
       withLinks,
       {"thread-own-table-connect", "{dir}/missing.sock"}},
      // Calls on a descriptor need one that is open, and more than O_PATH.
      {"fchmod", withLinks, {"fd-attr", "{dir}/file", "r", "chmod"}},
      {"fchmod of an O_PATH descriptor", withLinks, {"fd-attr", "{dir}/file", "path", "chmod"}},
      {"fchown of an O_PATH descriptor", withLinks, {"fd-attr", "{dir}/file", "path", "chown"}},
      {"futimens", withLinks, {"fd-attr", "{dir}/file", "r", "utimes"}},
      {"futimens of an O_PATH descriptor", withLinks, {"fd-attr", "{dir}/sub", "path", "utimes"}},
      {"fgetxattr of an O_PATH descriptor",
       withLinks,
       {"fd-attr", "{dir}/file", "path", "getxattr"}},
      {"fchmod of a number not open", withLinks, {"fd-attr", "{dir}/file", "closed", "chmod"}},
      {"fchmodat(AT_SYMLINK_NOFOLLOW) of a file", withLinks, {"fchmodat-nofollow", "{dir}/file"}},
      {"fchmodat(AT_SYMLINK_NOFOLLOW) of a link", withLinks, {"fchmodat-nofollow", "{dir}/link"}},
      {"open(O_CREAT) of \"new/\"", withLinks, {"open", "{dir}/new/", "create", "at"}},
      {"open of \"file/\"", withLinks, {"open", "{dir}/file/", "r", "at"}},
      // Judged first, then opened with the user's own rights.
      {"open by a user of a file it may read", plainFile, {"open", "{dir}/file", "r", "at"}, true},
      {"open by a user of a file only its owner reads",
       rootFiles,
       {"open", "{dir}/root-secret", "r", "at"},
       true},
      {"open for writing by a user of a file it may only read",
       rootFiles,
       {"open", "{dir}/root-file", "w", "at"},
       true},
      {"open(O_CREAT) of \"file/\"", withLinks, {"open", "{dir}/file/", "create", "at"}},
      {"unlink of \"file/\"", withLinks, {"unlink", "{dir}/file/", "at"}},
      {"unlink of \"sub/\"", withLinks, {"unlink", "{dir}/sub/", "at"}},
      {"unlink of \"link/\"", withLinks, {"unlink", "{dir}/link/", "at"}},
      {"unlink of \"missing/\"", withLinks, {"unlink", "{dir}/missing/", "at"}},
      {"rmdir of \"sub/\"", withLinks, {"rmdir", "{dir}/sub/"}},
      {"mkdir of \"new/\"", withLinks, {"mkdir", "{dir}/new/", "at"}},
      {"mknod of \"new/\"", withLinks, {"mknod", "{dir}/new/", "fifo"}},
      {"symlink at \"new/\"", withLinks, {"symlink", "file", "{dir}/new/", "at"}},
      {"link at \"new/\"", withLinks, {"link", "{dir}/file", "{dir}/new/", "at"}},
      {"rename of a file to \"new/\"", withLinks, {"rename", "{dir}/file", "{dir}/new/", "at"}},
      {"rename of \"file/\"", withLinks, {"rename", "{dir}/file/", "{dir}/new", "at"}},
      {"rename of \"sub/\" to \"moved/\"",
       withLinks,
       {"rename", "{dir}/sub/", "{dir}/moved/", "at"}},
      {"exchange of a file with \"sub/\"",
       withLinks,
       {"rename", "{dir}/file", "{dir}/sub/", "exchange"}},
      {"open(O_CREAT) through a dangling link",
       withLinks,
       {"open", "{dir}/dangling", "create", "at"}},
      {"open(O_CREAT) through two links", withLinks, {"open", "{dir}/chain", "create", "legacy"}},
      {"open(O_CREAT) through an absolute link",
       withLinks,
       {"open", "{dir}/absolute", "create", "at"}},
      {"open(O_CREAT) through a link into nothing",
       withLinks,
       {"open", "{dir}/nowhere", "create", "at"}},
      {"open(O_CREAT) of a directory", withLinks, {"open", "{dir}/sub", "create-read", "at"}},
      {"open(O_CREAT|O_DIRECTORY) of a directory",
       withLinks,
       {"open", "{dir}/sub", "create-dir", "at"}},
      {"open(O_CREAT|O_DIRECTORY) of a new name",
       withLinks,
       {"open", "{dir}/new", "create-dir", "at"}},
      {"open(O_CREAT|O_EXCL) of a dangling link",
       withLinks,
       {"open", "{dir}/dangling", "excl", "at"}},
      // A last name "." or ".." is no name: the directories are walked, then each call has its
      // own answer.
      {"mkdir of \"missing/.\"", withLinks, {"mkdir", "{dir}/missing/.", "at"}},
      {"mkdir of \"file/..\"", withLinks, {"mkdir", "{dir}/file/..", "at"}},
      {"mkdir of \"sub/.\"", withLinks, {"mkdir", "{dir}/sub/.", "legacy"}},
      {"symlink at \"sub/..\"", withLinks, {"symlink", "file", "{dir}/sub/..", "at"}},
      {"link onto \"sub/.\"", withLinks, {"link", "{dir}/file", "{dir}/sub/.", "at"}},
      {"rmdir of \"sub/.\"", withLinks, {"rmdir", "{dir}/sub/."}},
      {"rmdir of \"sub/..\"", withLinks, {"rmdir", "{dir}/sub/.."}},
      {"unlink of \"sub/.\"", withLinks, {"unlink", "{dir}/sub/.", "at"}},
      {"rename onto \"sub/.\"", withLinks, {"rename", "{dir}/file", "{dir}/sub/.", "at"}},
      {"rename of \"sub/.\"", withLinks, {"rename", "{dir}/sub/.", "{dir}/moved", "at"}},
      {"rename of \"sub/.\" to a missing directory",
       withLinks,
       {"rename", "{dir}/sub/.", "{dir}/missing/moved", "at"}},
      {"open(O_CREAT) of \"missing/.\"", withLinks, {"open", "{dir}/missing/.", "create", "at"}},
      {"open(O_CREAT) of \"sub/./\"", withLinks, {"open", "{dir}/sub/./", "create", "at"}},
      // An existing name: EEXIST, whatever it is.
      {"mkdir of a link", withLinks, {"mkdir", "{dir}/link", "at"}},
      {"mknod of a dangling link", withLinks, {"mknod", "{dir}/dangling", "fifo"}},
      {"link onto a directory", withLinks, {"link", "{dir}/file", "{dir}/sub", "at"}},
  };
  for (const auto& c : cases) parity(sup, c);
}

// An exclusive create is answered from the name's directory alone: what is there (whatever it
// is), what the walk to it meets and what the user may do give the kernel's own answers.
TEST_F(KernelParityRootTest, ExclusiveCreatesAsBare) {
  const auto readOnlyDir = [](const TempDir& d) {
    withLinks(d);
    chmod((d.path() + "/sub").c_str(), 0555);
  };
  const std::vector<ParityCase> cases = {
      {"a new name", withLinks, {"open", "{dir}/new", "excl", "at"}},
      {"a new name, legacy open", withLinks, {"open", "{dir}/new", "excl", "legacy"}},
      {"an existing file", withLinks, {"open", "{dir}/file", "excl", "at"}},
      {"an existing directory", withLinks, {"open", "{dir}/sub", "excl", "at"}},
      {"a link to a file", withLinks, {"open", "{dir}/link", "excl", "at"}},
      {"\"sub/.\"", withLinks, {"open", "{dir}/sub/.", "excl", "at"}},
      {"\"/\"", withLinks, {"open", "/", "excl", "at"}},
      {"\"sub/./\"", withLinks, {"open", "{dir}/sub/./", "excl", "at"}},
      {"\"sub/\"", withLinks, {"open", "{dir}/sub/", "excl", "at"}},
      {"\"new/\"", withLinks, {"open", "{dir}/new/", "excl", "at"}},
      {"\"missing/.\"", withLinks, {"open", "{dir}/missing/.", "excl", "at"}},
      {"a name in a missing directory", withLinks, {"open", "{dir}/missing/new", "excl", "at"}},
      {"a name beneath a file", withLinks, {"open", "{dir}/file/new", "excl", "at"}},
      {"a name beneath a link to a file", withLinks, {"open", "{dir}/link/new", "excl", "at"}},
      {"a new name by a user", withLinks, {"open", "{dir}/new", "excl", "at"}, true},
      // Looked up once before (so that the kernel knows the name is missing without reading
      // the directory), as a build's searches do.
      {"a new name by a user, not exclusive",
       [](const TempDir& d) {
         withLinks(d);
         missing(d.path() + "/new");
       },
       {"open", "{dir}/new", "create", "at"},
       true},
      {"a new name by a user in a directory it cannot write, not exclusive",
       [&](const TempDir& d) {
         readOnlyDir(d);
         missing(d.path() + "/sub/new");
       },
       {"open", "{dir}/sub/new", "create", "at"},
       true},
      {"an existing file by a user", withLinks, {"open", "{dir}/file", "excl", "at"}, true},
      {"a name in a directory the user cannot search",
       lockedDir,
       {"open", "{dir}/locked/new", "excl", "at"},
       true},
      {"an existing name in a directory the user cannot search",
       lockedDir,
       {"open", "{dir}/locked/f", "excl", "at"},
       true},
      {"a name in a directory the user cannot write",
       readOnlyDir,
       {"open", "{dir}/sub/new", "excl", "at"},
       true},
      // Made and removed with the user's identity, its owner and umask, after the decision.
      {"mkdir by a user", withLinks, {"mkdir", "{dir}/sub/new", "at"}, true},
      {"mkdir in a directory the user cannot search",
       lockedDir,
       {"mkdir", "{dir}/locked/new", "at"},
       true},
      {"mkdir in a directory the user cannot write",
       readOnlyDir,
       {"mkdir", "{dir}/sub/new", "at"},
       true},
      {"mknod by a user", withLinks, {"mknod", "{dir}/new", "fifo"}, true},
      {"symlink by a user", withLinks, {"symlink", "file", "{dir}/new", "at"}, true},
      {"unlink by a user", withLinks, {"unlink", "{dir}/link", "at"}, true},
      {"rename by a user", withLinks, {"rename", "{dir}/file", "{dir}/sub/moved", "at"}, true},
      {"rename by a user into a directory it cannot write",
       readOnlyDir,
       {"rename", "{dir}/file", "{dir}/sub/moved", "at"},
       true},
      {"rename by a user out of a directory it cannot write",
       [](const TempDir& d) {
         d.sub("kept");
         d.file("kept/f");
         chmod((d.path() + "/kept").c_str(), 0555);
       },
       {"rename", "{dir}/kept/f", "{dir}/moved", "at"},
       true},
      {"link by a user", withLinks, {"link", "{dir}/file", "{dir}/sub/linked", "at"}, true},
      {"link by a user into a directory it cannot write",
       readOnlyDir,
       {"link", "{dir}/file", "{dir}/sub/linked", "at"},
       true},
      // A file the user may neither read nor write: the kernel's hard link protection.
      {"link by a user of another's file",
       rootFiles,
       {"link", "{dir}/root-secret", "{dir}/linked", "at"},
       true},
      {"unlink of a missing name by a user", withLinks, {"unlink", "{dir}/missing", "at"}, true},
      {"unlink in a directory the user cannot write",
       [](const TempDir& d) {
         d.sub("kept");
         d.file("kept/f");
         chmod((d.path() + "/kept").c_str(), 0555);
       },
       {"unlink", "{dir}/kept/f", "at"},
       true},
      {"rmdir by a user", withLinks, {"rmdir", "{dir}/sub"}, true},
      // Changes of a file's attributes, with the owner's rights or without them.
      {"chmod by a user", withLinks, {"chmod", "{dir}/file", "at"}, true},
      {"utimes by a user", withLinks, {"utimes", "{dir}/file", "at"}, true},
      {"fchown by a user", withLinks, {"fd-attr", "{dir}/file", "r", "chown"}, true},
      {"chmod of another's file by a user", rootFiles, {"chmod", "{dir}/root-file", "at"}, true},
      {"fchmod of another's file by a user",
       rootFiles,
       {"fd-attr", "{dir}/root-file", "r", "chmod"},
       true},
      {"futimens of another's file by a user",
       rootFiles,
       {"fd-attr", "{dir}/root-file", "r", "utimes"},
       true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// Listings, which the daemon reads into a buffer of its own: a long listing in a large buffer,
// then a short one and one in small pieces, each gives exactly its own names.
TEST_F(KernelParityRootTest, ListingsAsBare) {
  const auto manyNames = [](const TempDir& d) {
    d.sub("many");
    for (int i = 0; i < 300; ++i)
      d.file("many/a-long-name-to-fill-the-buffer-" + std::to_string(i));
    d.sub("few");
    d.file("few/one");
  };
  const std::vector<ParityCase> cases = {
      {"a long listing, then a short one",
       manyNames,
       {"readdir-all", "65536", "{dir}/many", "{dir}/few", "{dir}/many"}},
      {"a long listing in small pieces", manyNames, {"readdir-all", "200", "{dir}/many"}},
      {"the same as a user", manyNames, {"readdir-all", "65536", "{dir}/many", "{dir}/few"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// Socket calls the daemon carries out for an ordinary user: a unix peer reads the process's
// credentials, and what the call writes back reaches the process.
// A socket file of root's that nobody listens on any more, with `mode`.
void rootSocket(const TempDir& d, const std::string& name, mode_t mode) {
  const std::string path = d.path() + "/" + name;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
  chmod(path.c_str(), mode);
}

TEST_F(KernelParityRootTest, SocketCallsOfAnOrdinaryUserAsBare) {
  const std::vector<ParityCase> cases = {
      {"the user and group a unix peer reads", nullptr, {"peer-cred", "{dir}/sock"}, true},
      // Judged first, then connected with the user's own rights.
      {"a connect to a missing socket", nullptr, {"connect-unix", "{dir}/missing"}, true},
      {"a connect to root's socket the user may not write",
       [](const TempDir& d) { rootSocket(d, "root-sock", 0600); },
       {"connect-unix", "{dir}/root-sock"},
       true},
      {"a connect to root's socket the user may write",
       [](const TempDir& d) { rootSocket(d, "root-sock", 0666); },
       {"connect-unix", "{dir}/root-sock"},
       true},
      // Judged first, then sent with the user's own rights: EACCES before the kernel finds no
      // receiver (ECONNREFUSED).
      {"a datagram to root's socket the user may not write",
       [](const TempDir& d) { rootSocket(d, "root-sock", 0600); },
       {"sendto-unix", "{dir}/root-sock"},
       true},
      {"the same by sendmsg",
       [](const TempDir& d) { rootSocket(d, "root-sock", 0600); },
       {"sendto-unix", "{dir}/root-sock", "msg"},
       true},
      {"a datagram to root's socket the user may write",
       [](const TempDir& d) { rootSocket(d, "root-sock", 0666); },
       {"sendto-unix", "{dir}/root-sock"},
       true},
      {"a datagram to a missing socket", nullptr, {"sendto-unix", "{dir}/missing"}, true},
      {"sendmmsg of two datagrams", nullptr, {"inet", "sendmmsg", "127.0.0.1", "9"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// A send on a stream socket, which the daemon makes on its own copy of the socket, gives what the
// kernel gives: a blocking one waits until all is sent, a signal ends or restarts the wait as its
// handler says, a time-out ends it, a peer gone raises SIGPIPE, and the receiver reads the
// process's credentials and descriptors. A unix datagram's receiver reads the process's
// credentials too, never the daemon's.
TEST_F(KernelParityRootTest, StreamSendsAsBare) {
  const char* kCases[] = {
      "blocking", "sendto",      "nonblocking", "pipe",     "credentials",
      "rights",   "interrupted", "timeout",     "sendmmsg", "credentials-datagram"};
  for (const char* name : kCases) {
    for (const bool asUser : {false, true}) {
      parity(sup, {name, nullptr, {"stream", name}, asUser});
    }
  }
}

// An IP bind, which the daemon makes on its own copy of the socket, gives what the kernel gives:
// a privileged port only with the caller's own capabilities, another host's address only
// through IP_FREEBIND, the name bound as the caller asked.
TEST_F(KernelParityRootTest, IpBindsAsBare) {
  const std::vector<ParityCase> cases = {
      {"a privileged port as root", nullptr, {"bind-inet", "127.43.0.2", "81", "udp"}},
      {"a privileged port as a user", nullptr, {"bind-inet", "127.43.0.2", "81", "udp"}, true},
      {"an IPv6 privileged port as a user", nullptr, {"bind-inet", "::1", "81", "tcp"}, true},
      {"an address not on this host", nullptr, {"bind-inet", "192.0.2.1", "47391", "udp"}},
      {"the same through IP_FREEBIND, as a user",
       nullptr,
       {"bind-inet", "192.0.2.1", "47391", "udp", "freebind"},
       true},
      {"a socket bound already", nullptr, {"bind-inet", "127.43.0.2", "0", "udp", "twice"}},
  };
  for (const auto& c : cases) parity(sup, c);
}

// Signals between the threads of one process reach them as the kernel's own: the C library's
// handlers for cancellation and for identity changes across threads check that they are.
TEST_F(KernelParityRootTest, SignalsBetweenThreadsAsBare) {
  const std::vector<ParityCase> cases = {
      {"cancellation and set*id as root", nullptr, {"thread-signals"}},
      {"cancellation and set*id as a user", nullptr, {"thread-signals"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// Extended attributes read by an ordinary user reach its buffer.
TEST_F(KernelParityRootTest, AttributesReadAsBare) {
  const auto tagged = [](const TempDir& d) {
    const std::string f = d.file("file", "content");
    setxattr(f.c_str(), "user.tag", "v", 1, 0);
  };
  TempDir probe;
  if (setxattr(probe.file("f").c_str(), "user.tag", "v", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes on /tmp here";
  }
  const std::vector<ParityCase> cases = {
      {"getxattr as root", tagged, {"getxattr", "{dir}/file", "user.tag"}},
      {"getxattr as a user", tagged, {"getxattr", "{dir}/file", "user.tag"}, true},
      {"getxattr of a missing attribute as a user",
       tagged,
       {"getxattr", "{dir}/file", "user.none"},
       true},
      {"listxattr as a user", tagged, {"listxattr", "{dir}/file"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// A FIFO's open waits for its other end as bare, and a writer with no reader fails at once.
TEST_F(KernelParityRootTest, FifoOpensAsBare) {
  const auto fifo = [](const TempDir& d) { mkfifo((d.path() + "/fifo").c_str(), 0666); };
  const std::vector<ParityCase> cases = {
      {"a reader waits for a writer", fifo, {"fifo-wait", "{dir}/fifo"}},
      {"a non-blocking writer without a reader",
       fifo,
       {"open", "{dir}/fifo", "nonblock-write", "at"}},
      {"a reader waits for a writer, as a user", fifo, {"fifo-wait", "{dir}/fifo"}, true},
  };
  for (const auto& c : cases) parity(sup, c);
}

// Threads waiting in opens of a FIFO hold no worker: the process's other calls are answered.
TEST_F(KernelParityRootTest, WaitingOpensDoNotStallTheSession) {
  TempDir d;
  mkfifo((d.path() + "/fifo").c_str(), 0666);
  const std::string other = d.file("other");
  const RunResult r = sup.run({Supervisor::probe(), "fifo-stall", d.path() + "/fifo", other, "64"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_LT(std::atoi(r.output.c_str()), 2000) << "ms for the other call: " << r.output;
}

// An open still waiting when its process ends is given up: no thread stays behind.
TEST_F(KernelParityRootTest, AWaitingOpenEndsWithItsProcess) {
  TempDir d;
  mkfifo((d.path() + "/fifo").c_str(), 0666);
  const RunResult r = sup.run({Supervisor::probe(), "fifo-abandon", d.path() + "/fifo"});
  EXPECT_EQ(r.exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (WaitingOpens::shared().waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(WaitingOpens::shared().waiting(), 0u);
}

// The controlling terminal is opened as /dev/tty and judged by that name alone.
TEST_F(KernelParityRootTest, TheControllingTerminalIsJudgedAsDevTty) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string pts = ptsname(master);
  const RunResult r = sup.run({Supervisor::probe(), "ctty-write", pts});
  EXPECT_EQ(r.exitCode, 0);
  char buf[64] = {};
  EXPECT_GT(read(master, buf, sizeof buf - 1), 0);
  EXPECT_NE(std::string(buf).find("via-tty"), std::string::npos) << buf;
  close(master);
  int ttyOpens = 0, terminalOpens = 0;
  for (const auto& e : sup.events()) {
    if (e.kind != SyscallEventKind::Open) continue;
    ttyOpens += e.file.path == "/dev/tty";
    terminalOpens += e.file.path == pts;
  }
  EXPECT_EQ(ttyOpens, 1);
  EXPECT_EQ(terminalOpens, 1) << "only the probe's own open of " << pts;
}

}  // namespace
}  // namespace tarn::platform::testing
