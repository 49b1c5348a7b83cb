// The daemon under a hostile local user: while one unprivileged user floods it with connections,
// oversized and stalled frames, registrations it abandons and policies at and past the load
// limits, another user's session keeps working and the daemon's resident size stays bounded.
// Prints the figures it measures.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "TarnDaemonService.h"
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
// When the attack starts, in nanoseconds of the monotonic clock, which all processes share.
constexpr const char* kAttackVariable = "TARN_STRESS_ATTACK";
constexpr int kQuietSeconds = 3;
constexpr int kAttackSeconds = 20;
// How long the attack of this run lasts, when not kAttackSeconds.
constexpr const char* kSecondsVariable = "TARN_STRESS_SECONDS";
constexpr std::size_t kHostileConnections = 256;
constexpr int kAbandoners = 10;
constexpr int kCostlyLoaders = 2;
// Registrations sent at once, now and then: more than a user may have under way.
constexpr int kBurst = 6;
constexpr std::size_t kFrameBytes = 16 * 1024 * 1024;
constexpr long kResidentBoundMB = 512;
// The address sanitizer's shadow memory and quarantine keep what the daemon gives back: its
// resident size then says nothing of the daemon's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsTheDaemons = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeIsTheDaemons = false;
#else
constexpr bool kResidentSizeIsTheDaemons = true;
#endif
#else
constexpr bool kResidentSizeIsTheDaemons = true;
#endif
constexpr long kNearIdleMB = 64;
// The loader's limit on the bytes of rule patterns in one load.
constexpr std::size_t kPatternLimit = 512 * 1024;
// The values a frame from a user's process may carry.
constexpr std::size_t kMaxUntrustedFrameValuesForTest = 64 * 1024;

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

json registerArgs(const std::string& id, const fs::path& policy, const std::string& cwd,
                  const passwd& user) {
  return {id, policy.string(), cwd, user.pw_dir, user.pw_name, "", 1, 0};
}

json registerArgs(const std::string& id, const fs::path& policy, const fs::path& cwd,
                  const passwd& user) {
  return registerArgs(id, policy, cwd.string(), user);
}

// ---- the hostile user -------------------------------------------------------------------------

// What the hostile user met. Each outcome is one the daemon's limits explain, or it is counted
// as unexpected and the first such kept.
struct HostileFigures {
  std::atomic<int> held{0};  // flooding connections admitted and open
  std::atomic<int> peakHeld{0};
  std::atomic<int> refusedConnections{0};  // connections the daemon closed before any answer
  std::atomic<int> abandoned{0};           // registrations whose client left before the hand-off
  std::atomic<int> abandonedFreed{0};      // ...whose session id was free again afterwards
  std::atomic<int> costlyLoaded{0};        // policies at the limits, accepted
  std::atomic<int> costlyRefused{0};       // policies past the limits, refused with the limit named
  std::atomic<int> burstRegistered{0};
  std::atomic<int> refusedAtLimit{0};  // registrations refused while the user had enough under way
  std::atomic<int> unexpected{0};
  std::mutex mutex;  // guards firstUnexpected
  std::string firstUnexpected;

  void note(const std::string& what) {
    if (unexpected++ == 0) {
      std::lock_guard lock(mutex);
      firstUnexpected = what;
    }
  }
};

enum class Outcome { registered, atLimit, refused, lost };

struct Registration {
  Outcome outcome = Outcome::lost;
  std::string text;
};

Registration registerWith(testing::FrameClient& client, const std::string& id,
                          const fs::path& policy, const fs::path& dir, const passwd& user) {
  const auto reply =
      client.call(kRegister, registerArgs(id, policy, dir, user), std::chrono::seconds(30));
  if (!reply || !reply->contains("args"))
    return {Outcome::lost, reply ? reply->dump() : "no reply"};
  const json& args = (*reply)["args"];
  if (args[0] == true) return {Outcome::registered, ""};
  const std::string text = args[1].is_string() ? args[1].get<std::string>() : args.dump();
  if (text == TarnDaemonService::kTooManyRegistrations) return {Outcome::atLimit, text};
  return {Outcome::refused, text};
}

// Registers again while the user's registrations under way leave no room, until `deadline`.
Registration registerInTurn(testing::FrameClient& client, const std::string& id,
                            const fs::path& policy, const fs::path& dir, const passwd& user,
                            Clock::time_point deadline, std::atomic<int>* atLimit) {
  for (;;) {
    Registration r = registerWith(client, id, policy, dir, user);
    if (r.outcome != Outcome::atLimit || Clock::now() >= deadline) return r;
    if (atLimit != nullptr) ++*atLimit;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool deregister(testing::FrameClient& client, const std::string& id) {
  const auto reply = client.call("deregisterSessionWithSessionId:withReply:", {id});
  return reply && reply->contains("args") && (*reply)["args"][0] == true;
}

// Policies past the limits and at them, loaded over and over.
void costlyLoads(testing::FrameClient& client, int thread, const fs::path& dir, const passwd& user,
                 Clock::time_point deadline, HostileFigures& figures) {
  for (int n = 0; Clock::now() < deadline; ++n) {
    const std::string id = fmt::format("COSTLY{}x{}", thread, n);
    const auto over =
        registerInTurn(client, id, dir / "over.yml", dir, user, deadline, &figures.refusedAtLimit);
    if (over.outcome == Outcome::refused &&
        over.text.find("Policy too large") != std::string::npos) {
      ++figures.costlyRefused;
    } else if (over.outcome != Outcome::atLimit) {
      figures.note("a policy past the limits: " + over.text);
    }
    const auto fits = registerInTurn(client, id, dir / "costly.yml", dir, user, deadline,
                                     &figures.refusedAtLimit);
    if (fits.outcome == Outcome::registered) {
      ++figures.costlyLoaded;
      if (!deregister(client, id)) figures.note("the deregistration of " + id);
    } else if (fits.outcome != Outcome::atLimit) {
      figures.note("a policy at the limits: " + fits.text);
    }
  }
}

// One of kBurst connections that register at the same moments, every two seconds of the attack.
void burstRegistrations(testing::FrameClient& client, int slot, const fs::path& dir,
                        const passwd& user, Clock::time_point attack, Clock::time_point deadline,
                        HostileFigures& figures) {
  for (int round = 0;; ++round) {
    const auto at = attack + std::chrono::seconds(1 + 2 * round);
    if (at >= deadline) return;
    std::this_thread::sleep_until(at);
    const std::string id = fmt::format("BURST{}x{}", slot, round);
    const auto r = registerWith(client, id, dir / "good.yml", dir, user);
    if (r.outcome == Outcome::atLimit) {
      ++figures.refusedAtLimit;
    } else if (r.outcome == Outcome::registered) {
      ++figures.burstRegistered;
      if (!deregister(client, id)) figures.note("the deregistration of " + id);
    } else {
      figures.note("a registration of a burst: " + r.text);
    }
  }
}

// A process that connects now and, once told through `go`, registers a session with a costly
// policy and exits without handing its listener over. Forked before any thread starts.
struct Abandoner {
  pid_t pid = -1;
  int go = -1;
};

Abandoner forkAbandoner(const std::string& socket, const std::string& id, const fs::path& dir,
                        const passwd& user) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[1]);
    testing::FrameClient client(socket);
    const auto admitted = client.call("pingWithReply:", json::array(), std::chrono::seconds(5));
    char byte = 0;
    if (!admitted || ::read(pipeFds[0], &byte, 1) != 1) ::_exit(3);
    const auto r = registerInTurn(client, id, dir / "costly.yml", dir, user,
                                  Clock::now() + std::chrono::seconds(10), nullptr);
    ::_exit(r.outcome == Outcome::registered ? 0 : 1);
  }
  ::close(pipeFds[0]);
  return {child, pipeFds[1]};
}

// One flooding connection, over and over: an unfinished 16 MiB frame, whole 16 MiB frames of
// tiny values, or calls whose replies are never read.
void floodConnection(const std::string& socket, std::size_t kind, Clock::time_point deadline,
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
  while (Clock::now() < deadline) {
    const int fd = connectTo(socket);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    setTimeouts(fd, 1);
    // An admitted connection answers; a refused one is closed at once.
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    const bool admitted =
        sendAll(fd, ping, deadline) && ::poll(&p, 1, 5000) > 0 && ::recv(fd, &byte, 1, 0) == 1;
    if (!admitted) {
      ::close(fd);
      ++figures.refusedConnections;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int now = ++figures.held;
    for (int peak = figures.peakHeld;
         now > peak && !figures.peakHeld.compare_exchange_weak(peak, now);) {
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
    --figures.held;
    ::close(fd);
  }
}

// Items of abuse all at once from `attack` on: connections past the user's share holding frames
// and replies, registrations abandoned before their hand-off, and policies at and past the load
// limits from several connections, more than the user may have under way.
void hostileSide(const fs::path& dir, const passwd& user, Clock::time_point attack) {
  const std::string socket = socketPathIn(dir);
  const auto deadline = attack + std::chrono::seconds(kAttackSeconds);
  HostileFigures figures;
  // Connected first, while the user still has room: the flood that follows takes the rest.
  std::vector<Abandoner> abandoners;
  for (int k = 0; k < kAbandoners; ++k) {
    abandoners.push_back(forkAbandoner(socket, fmt::format("ABANDONED{}", k), dir, user));
  }
  std::vector<std::unique_ptr<testing::FrameClient>> loaders;
  for (int t = 0; t < kCostlyLoaders + kBurst + 1; ++t) {
    loaders.push_back(std::make_unique<testing::FrameClient>(socket));
    if (!loaders.back()->call("pingWithReply:", json::array()))
      figures.note("a loader's connection");
  }
  testing::FrameClient& checker = *loaders.back();
  std::this_thread::sleep_until(attack);

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kHostileConnections; ++i) {
    threads.emplace_back(floodConnection, socket, i, deadline, std::ref(figures));
  }
  for (int t = 0; t < kCostlyLoaders; ++t) {
    threads.emplace_back(costlyLoads, std::ref(*loaders[static_cast<std::size_t>(t)]), t, dir,
                         std::cref(user), deadline, std::ref(figures));
  }
  for (int b = 0; b < kBurst; ++b) {
    threads.emplace_back(burstRegistrations,
                         std::ref(*loaders[static_cast<std::size_t>(kCostlyLoaders + b)]), b, dir,
                         std::cref(user), attack, deadline, std::ref(figures));
  }
  // One abandoned registration after another; once its client is gone its id is free again.
  const auto spacing = std::chrono::milliseconds(1000 * (kAttackSeconds - 4) / kAbandoners);
  for (int k = 0; k < kAbandoners; ++k) {
    std::this_thread::sleep_until(attack + spacing * (k + 1));
    Abandoner& a = abandoners[static_cast<std::size_t>(k)];
    const std::string id = fmt::format("ABANDONED{}", k);
    (void)!::write(a.go, "x", 1);
    ::close(std::exchange(a.go, -1));
    int status = 0;
    ::waitpid(std::exchange(a.pid, -1), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      figures.note(fmt::format("an abandoned registration ended with {}", status));
      continue;
    }
    ++figures.abandoned;
    // The user's own registrations may keep it waiting for room a while, past the attack too.
    for (const auto end = Clock::now() + std::chrono::seconds(10);;) {
      const auto r =
          registerInTurn(checker, id, dir / "good.yml", dir, user, end, &figures.refusedAtLimit);
      if (r.outcome == Outcome::registered) {
        ++figures.abandonedFreed;
        if (!deregister(checker, id)) figures.note("the deregistration of " + id);
        break;
      }
      if (r.text != "Registration refused: the session id is in use" || Clock::now() >= end) {
        figures.note(id + " after its owner left: " + r.text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (auto& t : threads) t.join();
  for (Abandoner& a : abandoners) {
    if (a.go >= 0) ::close(a.go);
    if (a.pid > 0) ::waitpid(a.pid, nullptr, 0);
  }
  std::printf("%s\n", json{{"flooders", kHostileConnections},
                           {"peakHeld", figures.peakHeld.load()},
                           {"refusedConnections", figures.refusedConnections.load()},
                           {"abandoned", figures.abandoned.load()},
                           {"abandonedFreed", figures.abandonedFreed.load()},
                           {"costlyLoaded", figures.costlyLoaded.load()},
                           {"costlyRefused", figures.costlyRefused.load()},
                           {"burstRegistered", figures.burstRegistered.load()},
                           {"refusedAtLimit", figures.refusedAtLimit.load()},
                           {"unexpected", figures.unexpected.load()},
                           {"firstUnexpected", figures.firstUnexpected}}
                          .dump()
                          .c_str());
}

// ---- the other user ---------------------------------------------------------------------------

// Latencies of one kind of call in one phase.
struct Latencies {
  std::vector<double> ms;

  void add(Clock::duration d) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  json figures() const {
    if (ms.empty()) return json{{"n", 0}};
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto round = [](double v) { return std::round(v * 10) / 10; };
    return json{{"n", sorted.size()},
                {"medianMs", round(sorted[sorted.size() / 2])},
                {"maxMs", round(sorted.back())}};
  }
};

enum Phase { kQuiet = 0, kAttack = 1, kNeither = 2 };

int attackSeconds() {
  const char* seconds = std::getenv(kSecondsVariable);
  return seconds != nullptr ? std::atoi(seconds) : kAttackSeconds;
}

Phase phaseAt(Clock::time_point t, Clock::time_point attack) {
  if (t < attack) return kQuiet;
  if (t < attack + std::chrono::seconds(attackSeconds())) return kAttack;
  return kNeither;
}

// The user's other sessions, registered and ended one after another from a process of its own
// (a session's owner belongs to its session and may start no other) until the attack is over,
// each on a new connection as each run of the command-line program makes. Times the first answer
// on the new connection apart from the registration. Writes the figures to `out` and ends.
[[noreturn]] void registrationsAside(const std::string& socket, const fs::path& dir,
                                     const passwd& user, Clock::time_point attack, int out) {
  Latencies connects[2];
  Latencies registrations[2];
  int failed = 0;
  std::string firstFailure;
  const auto fail = [&](const std::string& what, const std::optional<json>& reply) {
    if (failed++ == 0) firstFailure = what + ": " + (reply ? reply->dump() : "no reply");
  };
  for (int n = 0; Clock::now() < attack + std::chrono::seconds(attackSeconds()); ++n) {
    const std::string id = fmt::format("OTHER{}", n);
    const auto begun = Clock::now();
    const Phase phase = phaseAt(begun, attack);
    testing::FrameClient client(socket);
    const auto answered = client.call("pingWithReply:", json::array());
    const auto registering = Clock::now();
    const auto reply = client.call(kRegister, registerArgs(id, dir / "good.yml", dir, user));
    if (!answered || (*answered)["args"][0] != true) {
      fail("a new connection", answered);
    } else if (!reply || (*reply)["args"][0] != true) {
      fail("registration", reply);
    } else {
      if (phase != kNeither) {
        connects[phase].add(registering - begun);
        registrations[phase].add(Clock::now() - registering);
      }
      const auto ended = client.call("deregisterSessionWithSessionId:withReply:", {id});
      if (!ended || (*ended)["args"][0] != true) fail("deregistration", ended);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  json figures{{"failed", failed}, {"firstFailure", firstFailure}};
  for (const Phase phase : {kQuiet, kAttack}) {
    figures[phase == kQuiet ? "quiet" : "attack"] = {
        {"newConnections", connects[phase].figures()},
        {"registrations", registrations[phase].figures()}};
  }
  const std::string text = figures.dump();
  (void)!::write(out, text.data(), text.size());
  ::_exit(0);
}

// Registers a session and runs a supervised command in it from before the attack to after it,
// asking for the daemon's status and the session's processes on the side, while another process
// of the user registers and ends other sessions; every call must succeed. Figures are split into
// the quiet phase and the attack.
int goodSide(const fs::path& dir, const passwd& user, Clock::time_point attack) {
  const std::string socket = socketPathIn(dir);
  int aside[2];
  if (::pipe2(aside, O_CLOEXEC) != 0) return 1;
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::close(aside[0]);
    registrationsAside(socket, dir, user, attack, aside[1]);
  }
  ::close(aside[1]);
  testing::FrameClient client(socket);
  const auto started = Clock::now();
  const auto registered = client.call(kRegister, registerArgs("GOOD", dir / "good.yml", dir, user));
  const auto registerTime = Clock::now() - started;
  if (!registered || (*registered)["args"][0] != true) {
    std::printf("%s\n",
                json{{"error", registered ? (*registered).dump() : "no reply"}}.dump().c_str());
    return 1;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  // One line per round of an exec and a judged open, until a second after the attack.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(
                           attack + std::chrono::seconds(attackSeconds() + 1) - Clock::now())
                           .count();
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    fmt::format("end=$(( $(date +%s) + {} )); while [ $(date +%s) -lt $end ]; "
                                "do cat /etc/hostname >/dev/null || exit 3; echo; done",
                                seconds)};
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
  int failed = 0;
  std::string firstFailure;
  Latencies calls[2];
  std::thread side([&] {
    const auto fail = [&](const std::string& what, const std::optional<json>& reply) {
      if (failed++ == 0) firstFailure = what + ": " + (reply ? reply->dump() : "no reply");
    };
    while (!done) {
      const auto begun = Clock::now();
      const auto status = client.call("getStatusWithReply:", json::array());
      // The session's own record, as the command-line program asks for it.
      const auto tracked =
          client.call("getTrackedProcessesWithSessionId:withReply:", json::array({"GOOD"}));
      const Phase phase = phaseAt(begun, attack);
      if (!status || (*status)["args"][0] != 0) {
        fail("status", status);
      } else if (!tracked || !(*tracked)["args"][0].is_string()) {
        fail("tracked processes", tracked);
      } else if (phase != kNeither) {
        calls[phase].add(Clock::now() - begun);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The command's rounds, timed as their lines arrive.
  long rounds[2] = {0, 0};
  Latencies gaps[2];
  auto last = Clock::now();
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    const auto now = Clock::now();
    const Phase phase = phaseAt(now, attack);
    if (phase == kNeither) continue;
    rounds[phase] += std::count(buffer, buffer + n, '\n');
    gaps[phase].add(now - last);
    last = now;
  }
  ::close(out[0]);
  int status = -1;
  ::waitpid(launched->pid, &status, 0);
  done = true;
  side.join();
  std::string asideText;
  for (ssize_t n; (n = ::read(aside[0], buffer, sizeof buffer)) > 0;) {
    asideText.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(aside[0]);
  ::waitpid(helper, nullptr, 0);
  json registrations = json::parse(asideText, nullptr, false);
  if (!registrations.is_object()) registrations = {{"failed", 1}, {"firstFailure", "no figures"}};
  if (const int more = registrations.value("failed", 0); more > 0) {
    if (failed == 0) firstFailure = registrations.value("firstFailure", "");
    failed += more;
  }
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  json figures{
      {"registerMs", Latencies{{std::chrono::duration<double, std::milli>(registerTime).count()}}
                         .figures()["maxMs"]},
      {"commandStatus", status},
      {"failed", failed},
      {"firstFailure", firstFailure}};
  for (const Phase phase : {kQuiet, kAttack}) {
    figures[phase == kQuiet ? "quiet" : "attack"] = {
        {"rounds", rounds[phase]},
        {"roundGaps", gaps[phase].figures()},
        {"calls", calls[phase].figures()},
        {"aside", registrations.value(phase == kQuiet ? "quiet" : "attack", json())}};
  }
  std::printf("%s\n", figures.dump().c_str());
  return exited && rounds[kAttack] > 0 && failed == 0 ? 0 : 1;
}

// ---- two hostile users at once -----------------------------------------------------------------

constexpr int kSwarmSeconds = 12;
// Each hostile user's session of many processes, and its connections sending frames of as many
// values as a frame may carry.
constexpr int kSwarmProcesses = 400;
constexpr int kValueFlooders = 32;
// The daemon's descriptor limit in this run: low enough that the processes of the two sessions,
// had each kept its proc files, would take them all.
constexpr rlim_t kSwarmDescriptors = 4096;

struct SwarmFigures {
  std::atomic<int> cwdRefused{0};     // working directories past the bound, refused with it named
  std::atomic<int> cwdRegistered{0};  // an ordinary policy in the deepest directory, registered
  std::atomic<int> framesSent{0};
  std::atomic<int> processes{0};  // the session's processes that ran
  std::atomic<int> unexpected{0};
  std::mutex mutex;  // guards firstUnexpected
  std::string firstUnexpected;

  void note(const std::string& what) {
    if (unexpected++ == 0) {
      std::lock_guard lock(mutex);
      firstUnexpected = what;
    }
  }
};

// Sessions whose rules cost a gigabyte once "$CWD" is a path 4,000 bytes deep, working
// directories longer than a path, and an ordinary policy in the deepest directory there is.
void deepDirectories(const std::string& socket, const fs::path& dir, const passwd& user,
                     Clock::time_point deadline, SwarmFigures& figures) {
  testing::FrameClient client(socket);
  const std::string deepest = "/" + std::string(4000, 'd');
  const std::string tooLong = "/" + std::string(32 * 1024, 'd');
  for (int n = 0; Clock::now() < deadline; ++n) {
    const std::string id = fmt::format("DEEP{}x{}", user.pw_uid, n);
    struct Try {
      fs::path policy;
      std::string cwd;
      std::string refusal;  // empty: registered
    };
    const Try tries[] = {
        {dir / "dense.yml", deepest, "once $CWD and $HOME are expanded"},
        {dir / "good.yml", tooLong, "The working directory is longer than the 4095 bytes"},
        {dir / "good.yml", deepest, ""},
    };
    for (const Try& t : tries) {
      const auto reply =
          client.call(kRegister, registerArgs(id, t.policy, t.cwd, user), std::chrono::seconds(30));
      if (!reply || !reply->contains("args")) {
        figures.note("no answer to a deep directory");
        return;
      }
      const json& args = (*reply)["args"];
      const std::string text = args[1].is_string() ? args[1].get<std::string>() : "";
      if (t.refusal.empty() && args[0] == true) {
        ++figures.cwdRegistered;
        if (!deregister(client, id)) figures.note("the deregistration of " + id);
      } else if (!t.refusal.empty() && args[0] == false &&
                 text.find(t.refusal) != std::string::npos) {
        ++figures.cwdRefused;
      } else if (text != TarnDaemonService::kTooManyRegistrations) {
        figures.note("a deep directory: " + text.substr(0, 300));
      }
    }
  }
}

// Frames of as many tiny values as a frame may carry, one after another, replies drained.
void valueFlood(const std::string& socket, Clock::time_point deadline, SwarmFigures& figures) {
  static const std::string frame = [] {
    std::string values = "[0";
    for (std::size_t i = 1; i + 16 < kMaxUntrustedFrameValuesForTest; ++i) values += ",0";
    return framed(R"({"kind":"call","id":1,"selector":"pingWithReply:","args":)" + values + "]}");
  }();
  char sink[65536];
  while (Clock::now() < deadline) {
    const int fd = connectTo(socket);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    setTimeouts(fd, 1);
    while (Clock::now() < deadline && sendAll(fd, frame, deadline)) {
      ++figures.framesSent;
      while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    ::close(fd);
  }
}

// A supervised session that starts many processes, each living until the attack ends.
void manyProcesses(const std::string& socket, const fs::path& dir, const passwd& user,
                   Clock::time_point deadline, SwarmFigures& figures) {
  const std::string id = fmt::format("SWARM{}", user.pw_uid);
  testing::FrameClient client(socket);
  const auto registered = client.call(kRegister, registerArgs(id, dir / "good.yml", dir, user));
  if (!registered || (*registered)["args"][0] != true) {
    figures.note("the many processes' session: " + (registered ? registered->dump() : ""));
    return;
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    fmt::format("i=0; while [ $i -lt {} ]; do (echo; exec sleep {}) & "
                                "i=$((i+1)); done; wait",
                                kSwarmProcesses, seconds)};
  spec.standardOutput = out[1];
  auto launched = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t child) {
    testing::FrameClient own(socket);
    const auto reply = own.call(kHandOffSessionListenerSelector, {id, child},
                                std::chrono::seconds(10), listener.get());
    return reply && reply->contains("args") && (*reply)["args"][0] == true;
  });
  ::close(out[1]);
  if (!launched) {
    ::close(out[0]);
    figures.note("the many processes' launch: " + launched.error());
    return;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    figures.processes += static_cast<int>(std::count(buffer, buffer + n, '\n'));
  }
  ::close(out[0]);
  ::waitpid(launched->pid, nullptr, 0);
  deregister(client, id);
}

void swarmSide(const fs::path& dir, const passwd& user, Clock::time_point attack) {
  const std::string socket = socketPathIn(dir);
  const auto deadline = attack + std::chrono::seconds(attackSeconds());
  SwarmFigures figures;
  // The session's owner belongs to its session and may register no other: the many processes
  // are a process of their own, forked before any thread starts.
  int counted[2];
  if (::pipe2(counted, O_CLOEXEC) != 0) return;
  const pid_t swarm = ::fork();
  if (swarm == 0) {
    ::close(counted[0]);
    SwarmFigures own;
    std::this_thread::sleep_until(attack);
    manyProcesses(socket, dir, user, deadline, own);
    const std::string text = json{
        {"processes", own.processes.load()},
        {"unexpected", own.unexpected.load()},
        {"firstUnexpected",
         own.firstUnexpected}}.dump();
    (void)!::write(counted[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(counted[1]);
  std::this_thread::sleep_until(attack);
  std::vector<std::thread> threads;
  threads.emplace_back(deepDirectories, socket, dir, std::cref(user), deadline, std::ref(figures));
  for (int i = 0; i < kValueFlooders; ++i) {
    threads.emplace_back(valueFlood, socket, deadline, std::ref(figures));
  }
  for (auto& t : threads) t.join();
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(counted[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(counted[0]);
  ::waitpid(swarm, nullptr, 0);
  const json swarmed = json::parse(text, nullptr, false);
  if (!swarmed.is_object()) {
    figures.note("no figures from the many processes");
  } else {
    figures.processes = swarmed.value("processes", 0);
    if (swarmed.value("unexpected", 0) > 0) figures.note(swarmed.value("firstUnexpected", ""));
  }
  std::printf("%s\n", json{{"cwdRefused", figures.cwdRefused.load()},
                           {"cwdRegistered", figures.cwdRegistered.load()},
                           {"framesSent", figures.framesSent.load()},
                           {"processes", figures.processes.load()},
                           {"unexpected", figures.unexpected.load()},
                           {"firstUnexpected", figures.firstUnexpected}}
                          .dump()
                          .c_str());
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

struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Ran {
  int status = -1;
  std::string output;
};

class DaemonStressRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kRoleVariable) != nullptr) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    // getpwnam answers in one buffer it overwrites on the next call: keep the ids.
    const auto idsOf = [](const char* name) -> std::optional<Ids> {
      const passwd* entry = ::getpwnam(name);
      if (entry == nullptr) return std::nullopt;
      return Ids{entry->pw_uid, entry->pw_gid};
    };
    const auto hostile = idsOf("nobody");
    const auto good = idsOf("daemon");
    if (!hostile || !good) GTEST_SKIP() << "needs the users nobody and daemon";
    hostile_ = *hostile;
    good_ = *good;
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
    // Within the load limits as written: rules of 64 bytes, each "$CWD" 15 times.
    std::ofstream dense(dir_ / "dense.yml");
    dense << "schema_version: 1\nfiles:\n  rules:\n";
    for (int i = 0; i < 8000; ++i) {
      dense << "    - path: \"";
      for (int k = 0; k < 15; ++k) dense << "$CWD";
      dense << i << "\"\n";
    }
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
    if (!testing::spawnInstalledDaemon(TARN_DAEMON_BINARY, dir_, daemon_)) return false;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (testing::FrameClient(socketPathIn(dir_)).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // This program's copy at bin/tarn in `role`, as `user`; its output is collected.
  pid_t spawnRole(const char* role, Ids user, int& output, Clock::time_point attack = {},
                  int seconds = kAttackSeconds) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string program = (dir_ / "bin" / "tarn").string();
    const std::vector<std::string> args = {"setpriv",
                                           fmt::format("--reuid={}", user.uid),
                                           fmt::format("--regid={}", user.gid),
                                           "--clear-groups",
                                           program,
                                           filter};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string roleEntry = std::string(kRoleVariable) + "=" + role;
    const std::string dirEntry = std::string(kDirVariable) + "=" + dir_.string();
    const std::string daemonEntry = std::string(kDaemonVariable) + "=" + std::to_string(daemon_);
    const std::string attackEntry =
        std::string(kAttackVariable) + "=" + std::to_string(attack.time_since_epoch().count());
    const std::string library = "LD_LIBRARY_PATH=" + (dir_ / "lib").string();
    const std::string secondsEntry = std::string(kSecondsVariable) + "=" + std::to_string(seconds);
    char* envp[] = {const_cast<char*>(roleEntry.c_str()),
                    const_cast<char*>(dirEntry.c_str()),
                    const_cast<char*>(daemonEntry.c_str()),
                    const_cast<char*>(attackEntry.c_str()),
                    const_cast<char*>(library.c_str()),
                    const_cast<char*>("TARN_LOG_STDERR=0"),
                    const_cast<char*>("PATH=/usr/bin:/bin"),
                    const_cast<char*>(secondsEntry.c_str()),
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
  Ids hostile_;
  Ids good_;
};

// Descriptors the daemon holds open.
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Two hostile users at once, each with a session of hundreds of processes, sessions whose rules
// "$CWD" would swell to a gigabyte, working directories longer than a path, and connections
// sending frames of as many values as a frame may carry (64 in all), while a third user works.
// The daemon runs with few descriptors: had every process kept its proc files, the two sessions
// would take them all. It lives through it, keeps the third user's calls answered, stays under
// 512 MB and gives the memory back.
TEST_F(DaemonStressRootTest, TwoHostileUsersAtOnceHoldTheDaemonToItsBounds) {
  if (const char* role = std::getenv(kRoleVariable)) {
    const fs::path dir = std::getenv(kDirVariable);
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const passwd user = *self;
    const Clock::time_point attack{Clock::duration(std::atoll(std::getenv(kAttackVariable)))};
    if (std::string(role) == "swarm") {
      swarmSide(dir, user, attack);
      return;
    }
    if (std::string(role) == "probe") {
      probeSide(dir, user, static_cast<pid_t>(std::atol(std::getenv(kDaemonVariable))));
      return;
    }
    const int code = goodSide(dir, user, attack);
    std::fflush(stdout);
    ::_exit(code);
  }
  const passwd* second = ::getpwnam("bin");
  if (second == nullptr) GTEST_SKIP() << "needs the user bin";
  const Ids secondHostile{second->pw_uid, second->pw_gid};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit few{kSwarmDescriptors, kSwarmDescriptors};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const bool started = startDaemon();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started);
  int probeOut = -1;
  const pid_t probe = spawnRole("probe", Ids{0, 0}, probeOut);
  ASSERT_GT(probe, 0);
  const json probeFigures = figuresOf(collect(probe, probeOut).output);
  const int result = probeFigures.value("status", -1);
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  const long idle = residentMB(daemon_);

  const auto attack = Clock::now() + std::chrono::seconds(kQuietSeconds);
  int goodOut = -1, firstOut = -1, secondOut = -1;
  const pid_t good = spawnRole("good", good_, goodOut, attack, kSwarmSeconds);
  const pid_t first = spawnRole("swarm", hostile_, firstOut, attack, kSwarmSeconds);
  const pid_t other = spawnRole("swarm", secondHostile, secondOut, attack, kSwarmSeconds);
  ASSERT_GT(good, 0);
  ASSERT_GT(first, 0);
  ASSERT_GT(other, 0);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::atomic<long> peakDescriptors{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentMB(daemon_));
      peakDescriptors = std::max(peakDescriptors.load(), openDescriptors(daemon_));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const Ran goodRan = collect(good, goodOut);
  const Ran firstRan = collect(first, firstOut);
  const Ran secondRan = collect(other, secondOut);
  long after = residentMB(daemon_);
  for (auto end = Clock::now() + std::chrono::seconds(15);
       Clock::now() < end && after > idle + kNearIdleMB;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    after = residentMB(daemon_);
  }
  sampling = false;
  sampler.join();
  const bool alive = ::waitpid(daemon_, nullptr, WNOHANG) == 0;

  const json goodFigures = figuresOf(goodRan.output);
  std::printf(
      "stress: two hostile users: daemon resident %ld MB idle, %ld MB at peak, %ld MB after; "
      "%ld of %lu descriptors at peak\nstress: first %s\nstress: second %s\nstress: other "
      "user %s\n",
      idle, peak.load(), after, peakDescriptors.load(),
      static_cast<unsigned long>(kSwarmDescriptors), figuresOf(firstRan.output).dump().c_str(),
      figuresOf(secondRan.output).dump().c_str(), goodFigures.dump().c_str());
  EXPECT_TRUE(alive) << "the daemon ended";
  EXPECT_EQ(goodRan.status, 0) << goodRan.output;
  EXPECT_EQ(goodFigures.value("failed", -1), 0);
  // The processes of both sessions pin no more than their share: a reserve is left.
  EXPECT_LT(peakDescriptors.load(), static_cast<long>(kSwarmDescriptors) * 7 / 8);
  if (kResidentSizeIsTheDaemons) {
    EXPECT_LT(peak.load(), kResidentBoundMB);
    EXPECT_LE(after, idle + kNearIdleMB);
  }
  for (const Ran* ran : {&firstRan, &secondRan}) {
    const json figures = figuresOf(ran->output);
    EXPECT_EQ(figures.value("unexpected", -1), 0) << ran->output;
    EXPECT_EQ(figures.value("processes", 0), kSwarmProcesses) << ran->output;
    EXPECT_GT(figures.value("cwdRefused", 0), 0);
    EXPECT_GT(figures.value("cwdRegistered", 0), 0);
    EXPECT_GT(figures.value("framesSent", 0), 0);
  }
}

TEST_F(DaemonStressRootTest, AHostileUserNeitherStarvesAnotherNorSwellsTheDaemon) {
  if (const char* role = std::getenv(kRoleVariable)) {
    const fs::path dir = std::getenv(kDirVariable);
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const passwd user = *self;
    const Clock::time_point attack{Clock::duration(std::atoll(std::getenv(kAttackVariable)))};
    if (std::string(role) == "hostile") {
      hostileSide(dir, user, attack);
      return;
    }
    if (std::string(role) == "probe") {
      probeSide(dir, user, static_cast<pid_t>(std::atol(std::getenv(kDaemonVariable))));
      return;
    }
    const int code = goodSide(dir, user, attack);
    std::fflush(stdout);
    ::_exit(code);
  }
  ASSERT_TRUE(startDaemon());
  const long idle = residentMB(daemon_);
  int probeOut = -1;
  const pid_t probe = spawnRole("probe", Ids{0, 0}, probeOut);
  ASSERT_GT(probe, 0);
  const Ran probed = collect(probe, probeOut);
  const json probeFigures = figuresOf(probed.output);
  const int result = probeFigures.value("status", -1);
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  ASSERT_EQ(probeFigures.value("loaded", false), true) << probed.output;

  // The other user's session runs a while alone first, for figures to compare with.
  const auto attack = Clock::now() + std::chrono::seconds(kQuietSeconds);
  int hostileOut = -1;
  int goodOut = -1;
  const pid_t good = spawnRole("good", good_, goodOut, attack);
  ASSERT_GT(good, 0);
  const pid_t hostile = spawnRole("hostile", hostile_, hostileOut, attack);
  ASSERT_GT(hostile, 0);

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
  EXPECT_EQ(goodFigures.value("failed", -1), 0);
  const json attacked = goodFigures.value("attack", json::object());
  EXPECT_GT(attacked.value("rounds", 0L), 0);
  EXPECT_GT(
      attacked.value("aside", json::object()).value("registrations", json::object()).value("n", 0),
      0);
  if (kResidentSizeIsTheDaemons) {
    EXPECT_LT(peak.load(), kResidentBoundMB);
    EXPECT_LE(after, idle + kNearIdleMB);
  } else {
    std::printf("stress: resident sizes not held to their bounds under the address sanitizer\n");
  }
  // The hostile user did what it meant to, and met only the daemon's limits.
  EXPECT_EQ(hostileFigures.value("unexpected", -1), 0) << hostileRan.output;
  EXPECT_GT(hostileFigures.value("refusedConnections", 0), 0);
  EXPECT_GT(hostileFigures.value("costlyRefused", 0), 0);
  EXPECT_GT(hostileFigures.value("costlyLoaded", 0), 0);
  EXPECT_GT(hostileFigures.value("refusedAtLimit", 0), 0);
  EXPECT_EQ(hostileFigures.value("abandoned", 0), kAbandoners);
  EXPECT_EQ(hostileFigures.value("abandonedFreed", 0), kAbandoners);
}

}  // namespace
}  // namespace tarn::daemon
