// The daemon under a hostile local user: while one unprivileged user floods it with connections,
// oversized and stalled frames, registrations it abandons and policies at and past the load
// limits, another user's session keeps working and the daemon's resident size stays bounded.
// Prints the figures it measures.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FrameClient.h"
#include "SessionListenerHandOff.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kRegister =
    "registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
    "withReply:";
// Set in the copies of this program that play the two users: their role, and the test directory.
constexpr const char* kRoleVariable = "TARN_STRESS_ROLE";
constexpr const char* kDirVariable = "TARN_STRESS_DIR";
constexpr const char* kDaemonVariable = "TARN_STRESS_DAEMON";
constexpr int kAttackSeconds = 20;
constexpr std::size_t kHostileConnections = 256;
constexpr std::size_t kFrameBytes = 16 * 1024 * 1024;
constexpr long kResidentBoundMB = 512;
constexpr long kNearIdleMB = 64;
// The loader's limit on the bytes of rule patterns in one load.
constexpr std::size_t kPatternLimit = 512 * 1024;

std::string socketPathIn(const fs::path& dir) {
  return (dir / "run" / "xyz.quorlin.tarn-daemon.sock").string();
}

// The files rules of a policy whose patterns take `bytes` in all, in paths of 254 segments.
std::string deepPolicy(std::size_t bytes) {
  std::string text = "schema_version: 1\nfiles:\n  rules:\n";
  std::string tail;
  for (int i = 0; i < 254; ++i) tail += "/a";
  for (std::size_t i = 0, used = 0; used < bytes; ++i) {
    const std::string path = "/" + std::to_string(i) + tail;
    if (used + path.size() > bytes) break;
    text += "    - path: " + path + "\n      operations: [read]\n";
    used += path.size();
  }
  return text;
}

long residentMB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

void setTimeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the daemon has closed the connection (unread replies do not count).
bool closedByPeer(int fd, int milliseconds) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, milliseconds) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t offset = 0;
  while (offset < bytes.size() && Clock::now() < deadline) {
    const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return offset == bytes.size();
}

std::string framed(const std::string& body) {
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(body.size() >> 24);
  frame[1] = static_cast<char>(body.size() >> 16);
  frame[2] = static_cast<char>(body.size() >> 8);
  frame[3] = static_cast<char>(body.size());
  return frame + body;
}

json registerArgs(const std::string& id, const fs::path& policy, const fs::path& cwd,
                  const passwd& user) {
  return {id, policy.string(), cwd.string(), user.pw_dir, user.pw_name, "", 1, 0};
}

// ---- the hostile user -------------------------------------------------------------------------

struct HostileFigures {
  std::atomic<int> admitted{0};
  std::atomic<int> abandoned{0};      // registrations whose client left before the hand-off
  std::atomic<int> costlyLoaded{0};   // policies at the limits, accepted
  std::atomic<int> costlyRefused{0};  // policies past the limits, refused with the limit named
  std::atomic<int> unexpected{0};
};

// One of the connections that hold the daemon's memory: an unfinished 16 MiB frame, whole
// 16 MiB frames of tiny values, or calls whose replies are never read.
void hostileConnection(const std::string& socket, std::size_t kind, Clock::time_point deadline,
                       HostileFigures& figures) {
  static const std::string unfinished = [] {
    std::string frame = framed(std::string(kFrameBytes, ' '));
    frame.pop_back();
    return frame;
  }();
  static const std::string tiny = [] {
    std::string values = "[0";
    const std::string head = R"({"kind":"call","id":1,"selector":"pingWithReply:","args":)";
    while (values.size() + head.size() + 3 < kFrameBytes) values += ",0";
    return framed(head + values + "]}");
  }();
  static const std::string ping =
      framed(R"({"kind":"call","id":1,"selector":"pingWithReply:","args":[]})");
  bool counted = false;
  while (Clock::now() < deadline) {
    const int fd = connectTo(socket);
    if (fd < 0) break;
    setTimeouts(fd, 1);
    // The listener may take a while to reach this one among all the others.
    if (!counted && !closedByPeer(fd, 3000)) {
      ++figures.admitted;
      counted = true;
    }
    switch (kind % 3) {
      case 0:
        sendAll(fd, unfinished, deadline);
        break;
      case 1:
        while (Clock::now() < deadline && sendAll(fd, tiny, deadline)) {
        }
        break;
      default:
        while (Clock::now() < deadline && sendAll(fd, ping, deadline)) {
        }
        break;
    }
    while (Clock::now() < deadline && !closedByPeer(fd, 200)) {
    }
    ::close(fd);
    if (!counted) break;  // refused: the listener keeps it out
  }
}

void hostileSide(const fs::path& dir, const passwd& user) {
  const std::string socket = socketPathIn(dir);
  const auto deadline = Clock::now() + std::chrono::seconds(kAttackSeconds);
  HostileFigures figures;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kHostileConnections; ++i) {
    threads.emplace_back(hostileConnection, socket, i, deadline, std::ref(figures));
  }
  // Registrations whose client exits before it hands its session's listener over.
  threads.emplace_back([&] {
    for (int n = 0; Clock::now() < deadline; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        testing::FrameClient client(socket);
        const auto reply = client.call(
            kRegister, registerArgs(fmt::format("ABANDONED{}", n), dir / "costly.yml", dir, user),
            std::chrono::seconds(30));
        ::_exit(reply && (*reply)["args"][0] == true ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++figures.abandoned;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Policies at and past the limits, loaded over and over from several connections at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      testing::FrameClient client(socket);
      for (int n = 0; client.connected() && Clock::now() < deadline; ++n) {
        const std::string id = fmt::format("COSTLY{}x{}", t, n);
        const auto over = client.call(kRegister, registerArgs(id, dir / "over.yml", dir, user),
                                      std::chrono::seconds(30));
        if (over && (*over)["args"][0] == false &&
            (*over)["args"][1].get<std::string>().find("Policy too large") != std::string::npos) {
          ++figures.costlyRefused;
        } else {
          ++figures.unexpected;
        }
        const auto fits = client.call(kRegister, registerArgs(id, dir / "costly.yml", dir, user),
                                      std::chrono::seconds(30));
        if (fits && (*fits)["args"][0] == true) {
          ++figures.costlyLoaded;
          client.call("deregisterSessionWithSessionId:withReply:", {id});
        } else if (Clock::now() < deadline) {
          ++figures.unexpected;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%s\n", json{{"admitted", figures.admitted.load()},
                           {"abandoned", figures.abandoned.load()},
                           {"costlyLoaded", figures.costlyLoaded.load()},
                           {"costlyRefused", figures.costlyRefused.load()},
                           {"unexpected", figures.unexpected.load()}}
                          .dump()
                          .c_str());
}

// ---- the other user ---------------------------------------------------------------------------

// Registers a session and runs a supervised command in it for the whole attack, while asking the
// daemon for its status and the session's processes on the side; every call must succeed.
int goodSide(const fs::path& dir, const passwd& user) {
  const std::string socket = socketPathIn(dir);
  testing::FrameClient client(socket);
  const auto registered = client.call(kRegister, registerArgs("GOOD", dir / "good.yml", dir, user));
  if (!registered || (*registered)["args"][0] != true) {
    std::printf("%s\n",
                json{{"error", registered ? (*registered).dump() : "no reply"}}.dump().c_str());
    return 1;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    fmt::format("end=$(( $(date +%s) + {} )); n=0; while [ $(date +%s) -lt $end ]; "
                                "do cat /etc/hostname >/dev/null || exit 3; n=$((n+1)); done; "
                                "echo $n",
                                kAttackSeconds)};
  spec.standardOutput = out[1];
  auto launched = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t child) {
    testing::FrameClient own(socket);
    const auto reply = own.call(kHandOffSessionListenerSelector, {"GOOD", child},
                                std::chrono::seconds(10), listener.get());
    return reply && reply->contains("args") && (*reply)["args"][0] == true;
  });
  ::close(out[1]);
  if (!launched) {
    std::printf("%s\n", json{{"error", launched.error()}}.dump().c_str());
    return 1;
  }
  std::atomic<bool> done{false};
  int calls = 0;
  int failed = 0;
  long slowestMs = 0;
  std::string firstFailure;
  std::thread side([&] {
    for (int n = 0; !done; ++n) {
      const auto started = Clock::now();
      const auto status = client.call("getStatusWithReply:", json::array());
      bool ok = status && (*status)["args"][0] == 0;
      // The session's own record, as the command-line program asks for it.
      if (ok) {
        const auto tracked =
            client.call("getTrackedProcessesWithSessionId:withReply:", json::array({"GOOD"}));
        ok = tracked && (*tracked)["args"][0].is_string();
        if (!ok && firstFailure.empty()) firstFailure = tracked ? tracked->dump() : "no reply";
      }
      ++calls;
      failed += ok ? 0 : 1;
      if (!ok && firstFailure.empty()) firstFailure = status ? status->dump() : "no reply";
      slowestMs = std::max<long>(
          slowestMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = -1;
  ::waitpid(launched->pid, &status, 0);
  done = true;
  side.join();
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const long iterations = exited ? std::atol(output.c_str()) : 0;
  std::printf("%s\n", json{{"iterations", iterations},
                           {"commandStatus", status},
                           {"calls", calls},
                           {"failed", failed},
                           {"firstFailure", firstFailure},
                           {"slowestMs", slowestMs}}
                          .dump()
                          .c_str());
  return exited && iterations > 0 && failed == 0 ? 0 : 1;
}

// ---- root's probe -------------------------------------------------------------------------------

// The event source's state, and the worst policy the limits accept loaded once alone: how long it
// took and what the daemon held with it.
void probeSide(const fs::path& dir, const passwd& user, pid_t daemon) {
  testing::FrameClient client(socketPathIn(dir));
  const auto status = client.call("getStatusWithReply:", json::array());
  const int result = status ? (*status)["args"][0].get<int>() : -1;
  json figures{{"status", result}};
  if (result == 0) {
    const auto started = Clock::now();
    const auto loaded = client.call(kRegister, registerArgs("WORST", dir / "costly.yml", dir, user),
                                    std::chrono::seconds(30));
    figures["loadMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    figures["loaded"] = loaded && (*loaded)["args"][0] == true;
    figures["residentMB"] = residentMB(daemon);
    client.call("deregisterSessionWithSessionId:withReply:", {"WORST"});
  }
  std::printf("%s\n", figures.dump().c_str());
}

// ---- the test -----------------------------------------------------------------------------------

struct Ran {
  int status = -1;
  std::string output;
};

class DaemonStressRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kRoleVariable) != nullptr) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    hostile_ = ::getpwnam("nobody");
    good_ = ::getpwnam("daemon");
    if (hostile_ == nullptr || good_ == nullptr)
      GTEST_SKIP() << "needs the users nobody and daemon";
    char pattern[] = "/tmp/tarn-stress-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directories(dir_ / "lib");
    fs::create_directories(dir_ / "bin");
    fs::copy_file(TARN_SHARED_LIBRARY, dir_ / "lib" / "libTarnShared.so.0");
    fs::copy_file(fs::read_symlink("/proc/self/exe"), dir_ / "bin" / "tarn");
    std::ofstream(dir_ / "good.yml")
        << "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n      operations: [read]\n"
           "    - path: /dev/null\n"
           "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n";
    std::ofstream(dir_ / "costly.yml") << deepPolicy(kPatternLimit - 4096);
    std::ofstream(dir_ / "over.yml") << deepPolicy(kPatternLimit + 8192);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool startDaemon() {
    const std::string library = "LD_LIBRARY_PATH=" + (dir_ / "lib").string();
    const std::string runtime = "TARN_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string audit = "TARN_AUDIT_DIR=" + (dir_ / "log").string();
    char* argv[] = {const_cast<char*>(TARN_DAEMON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(library.c_str()), const_cast<char*>(runtime.c_str()),
                    const_cast<char*>(audit.c_str()), const_cast<char*>("TARN_LOG_STDERR=0"),
                    nullptr};
    if (::posix_spawn(&daemon_, TARN_DAEMON_BINARY, nullptr, nullptr, argv, envp) != 0)
      return false;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (testing::FrameClient(socketPathIn(dir_)).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // This program's copy at bin/tarn in `role`, as `user`; its output is collected.
  pid_t spawnRole(const char* role, const passwd& user, int& output) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string program = (dir_ / "bin" / "tarn").string();
    const std::vector<std::string> args = {"setpriv",
                                           fmt::format("--reuid={}", user.pw_uid),
                                           fmt::format("--regid={}", user.pw_gid),
                                           "--clear-groups",
                                           program,
                                           filter};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string roleEntry = std::string(kRoleVariable) + "=" + role;
    const std::string dirEntry = std::string(kDirVariable) + "=" + dir_.string();
    const std::string daemonEntry = std::string(kDaemonVariable) + "=" + std::to_string(daemon_);
    const std::string library = "LD_LIBRARY_PATH=" + (dir_ / "lib").string();
    char* envp[] = {const_cast<char*>(roleEntry.c_str()),
                    const_cast<char*>(dirEntry.c_str()),
                    const_cast<char*>(daemonEntry.c_str()),
                    const_cast<char*>(library.c_str()),
                    const_cast<char*>("TARN_LOG_STDERR=0"),
                    const_cast<char*>("PATH=/usr/bin:/bin"),
                    nullptr};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output = pipeFds[0];
    return pid;
  }

  static Ran collect(pid_t pid, int output) {
    Ran ran;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;) {
      ran.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  // The last line of a role's output that is a JSON object.
  static json figuresOf(const std::string& output) {
    json last = json::object();
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{")) continue;
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object()) last = std::move(parsed);
    }
    return last;
  }

  fs::path dir_;
  pid_t daemon_ = 0;
  const passwd* hostile_ = nullptr;
  const passwd* good_ = nullptr;
};

TEST_F(DaemonStressRootTest, AHostileUserNeitherStarvesAnotherNorSwellsTheDaemon) {
  if (const char* role = std::getenv(kRoleVariable)) {
    const fs::path dir = std::getenv(kDirVariable);
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const passwd user = *self;
    if (std::string(role) == "hostile") {
      hostileSide(dir, user);
      return;
    }
    if (std::string(role) == "probe") {
      probeSide(dir, user, static_cast<pid_t>(std::atol(std::getenv(kDaemonVariable))));
      return;
    }
    const int code = goodSide(dir, user);
    std::fflush(stdout);
    ::_exit(code);
  }
  ASSERT_TRUE(startDaemon());
  const long idle = residentMB(daemon_);
  int probeOut = -1;
  const pid_t probe = spawnRole("probe", *::getpwuid(0), probeOut);
  ASSERT_GT(probe, 0);
  const Ran probed = collect(probe, probeOut);
  const json probeFigures = figuresOf(probed.output);
  const int result = probeFigures.value("status", -1);
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  ASSERT_EQ(probeFigures.value("loaded", false), true) << probed.output;

  int hostileOut = -1;
  int goodOut = -1;
  const pid_t hostile = spawnRole("hostile", *hostile_, hostileOut);
  ASSERT_GT(hostile, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const pid_t good = spawnRole("good", *good_, goodOut);
  ASSERT_GT(good, 0);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentMB(daemon_));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const Ran goodRan = collect(good, goodOut);
  const Ran hostileRan = collect(hostile, hostileOut);
  // Once the hostile user is gone, what it held goes too.
  long after = residentMB(daemon_);
  for (auto end = Clock::now() + std::chrono::seconds(15);
       Clock::now() < end && after > idle + kNearIdleMB;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    after = residentMB(daemon_);
  }
  sampling = false;
  sampler.join();

  const json goodFigures = figuresOf(goodRan.output);
  const json hostileFigures = figuresOf(hostileRan.output);
  std::printf(
      "stress: worst accepted policy loaded in %ld ms, daemon at %ld MB with it\n"
      "stress: daemon resident %ld MB idle, %ld MB at peak, %ld MB after the hostile user left\n"
      "stress: hostile user %s\nstress: other user %s\n",
      probeFigures.value("loadMs", -1L), probeFigures.value("residentMB", -1L), idle, peak.load(),
      after, hostileFigures.dump().c_str(), goodFigures.dump().c_str());
  EXPECT_EQ(goodRan.status, 0) << goodRan.output;
  EXPECT_GT(goodFigures.value("iterations", 0L), 0);
  EXPECT_EQ(goodFigures.value("failed", -1), 0);
  EXPECT_LT(peak.load(), kResidentBoundMB);
  EXPECT_LE(after, idle + kNearIdleMB);
  EXPECT_EQ(hostileFigures.value("unexpected", -1), 0) << hostileRan.output;
  EXPECT_GT(hostileFigures.value("costlyRefused", 0), 0);
}

}  // namespace
}  // namespace tarn::daemon
