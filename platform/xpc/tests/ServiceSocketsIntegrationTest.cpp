// Which sockets belong to the installation's services, by the file itself, and the peer socket
// of a connection.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "XPCTestSupport.h"
#include "xpc/PeerIdentity.h"
#include "xpc/ServiceLocation.h"

namespace tarn::platform::testing {
namespace {

namespace fs = std::filesystem;

// Value-initialising the address zeroes it, and the copy stops one byte short of `sun_path`, so
// the path stays terminated. A path too long for the field is cut without an error and would name
// another file, so the test directories need short names.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A listening socket bound at `path`.
UniqueFd listening(const std::string& path) {
  // Returns an empty descriptor when the bind fails, for instance because the path already exists
  // or its directory does not; callers assert on the result. Closing the descriptor leaves the
  // socket file in place, to go with its directory.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un a = addressOf(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  ::listen(fd.get(), 4);
  return fd;
}

// `stat` follows symbolic links, so an alias is judged by the device and inode of its target. A
// path that cannot be examined also yields false, so a negative expectation means little unless
// the file is known to exist.
bool isService(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && isServiceSocket(st.st_dev, st.st_ino);
}

// A directory of its own for the files outside the services' directories.
class ElsewhereDirectory {
 public:
  ElsewhereDirectory() {
    // `mkdtemp` replaces the X's in place, so this has to be a writable array; the result is
    // copied into `path_` before the array goes out of scope.
    char pattern[] = "/tmp/tarn-elsewhere-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ElsewhereDirectory() {
    // With an error code `remove_all` reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(ServiceSocketsIntegrationTest, ASocketIsAServicesByItsFile) {
  RuntimeDirectory runtime;
  ElsewhereDirectory elsewhere;
  const UniqueFd service = listening(runtime.path() + "/xyz.quorlin.tarn.agent.sock");
  ASSERT_TRUE(service);
  const UniqueFd other = listening(elsewhere.file("plain.sock"));
  ASSERT_TRUE(other);
  // A hard link shares the original's device and inode. It can only be made within one file
  // system, so the runtime directory and /tmp must be on the same one.
  ASSERT_EQ(::link((runtime.path() + "/xyz.quorlin.tarn.agent.sock").c_str(),
                   elsewhere.file("linked.sock").c_str()),
            0);
  // The temporary stream closes at the end of the statement, so the file exists before the cases
  // run.
  std::ofstream(runtime.path() + "/notes.sock") << "a file, not a socket\n";
  fs::create_symlink(runtime.path() + "/xyz.quorlin.tarn.agent.sock", elsewhere.file("alias"));
  struct Case {
    const char* what;
    std::string path;
    bool service;
  };
  const Case cases[] = {
      {"a socket in the services' directory", runtime.path() + "/xyz.quorlin.tarn.agent.sock",
       true},
      {"the same socket through a symbolic link", elsewhere.file("alias"), true},
      {"a hard link of it elsewhere", elsewhere.file("linked.sock"), true},
      {"a socket elsewhere", elsewhere.file("plain.sock"), false},
      {"a file in the services' directory", runtime.path() + "/notes.sock", false},
      {"the directory itself", runtime.path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isService(c.path), c.service) << c.what;
}

// A user's own directory, as its agent finds it, counts whatever the daemon's environment says.
TEST(ServiceSocketsIntegrationTest, AUsersRuntimeDirectoryCounts) {
  RuntimeDirectory runtime;
  ElsewhereDirectory user;
  fs::create_directories(user.file("tarn"));
  const UniqueFd agent = listening(user.file("tarn/xyz.quorlin.tarn.agent.sock"));
  ASSERT_TRUE(agent);
  // Checked before the environment changes, so the later true result can only come from the
  // variables and not from the file.
  EXPECT_FALSE(isService(user.file("tarn/xyz.quorlin.tarn.agent.sock")));
  // The value is copied because later `setenv` calls may invalidate the pointer from `getenv`.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("TARN_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", user.file("").c_str(), 1);
  // An EXPECT, so a failure still reaches the restoration below.
  EXPECT_TRUE(isService(user.file("tarn/xyz.quorlin.tarn.agent.sock")));
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(ServiceSocketsRootTest, EveryUsersRuntimeDirectoryCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a user's runtime directory needs root";
  // A user nobody logs in as here: its runtime directory is made for the test.
  const fs::path user = "/run/user/4294000";
  // The test removes this whole tree at its end, so it must not start on one that it did not
  // create.
  if (fs::exists(user)) GTEST_SKIP() << user << " exists already";
  RuntimeDirectory runtime;
  fs::create_directories(user / "tarn");
  const std::string path = (user / "tarn" / "xyz.quorlin.tarn.agent.sock").string();
  {
    const UniqueFd agent = listening(path);
    ASSERT_TRUE(agent);
    EXPECT_TRUE(isService(path));
  }
  std::error_code ec;
  fs::remove_all(user, ec);
}

TEST(ServiceSocketsIntegrationTest, TheAcceptedEndNamesTheConnectingSocket) {
  ElsewhereDirectory dir;
  const UniqueFd server = listening(dir.file("s.sock"));
  ASSERT_TRUE(server);
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un a = addressOf(dir.file("s.sock"));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  struct stat clientFile {};
  ASSERT_EQ(::fstat(client.get(), &clientFile), 0);
  // The client was never bound and has no path; its inode is what tells it from other sockets.
  EXPECT_EQ(peerSocketInode(accepted.get()), clientFile.st_ino);
  // Nothing to tell for a socket without a peer, or for what is no socket.
  const UniqueFd alone(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(peerSocketInode(alone.get()), 0u);
  const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(peerSocketInode(file.get()), 0u);
}

}  // namespace
}  // namespace tarn::platform::testing
