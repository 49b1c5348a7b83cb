// The cost of a judged connect: a session process's connect handed to the network filter as a
// flow (session lookup, the filter's verdict over its socket, the daemon's connect of the
// process's socket) against the same connect bare, and against a supervised connect that is
// allowed without asking the filter (the emulated connect alone).
// Run as root: bench/flow_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "AuthMetrics.h"
#include "AuthorizationHandlers.h"
#include "ClientConnection.h"
#include "DenialNotifier.h"
#include "ESClient.h"
#include "NECallbackDependenciesImpl.h"
#include "NEConnection.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionFlowRouter.h"
#include "SessionListenerHandOff.h"
#include "SessionPolicyCompiler.h"
#include "TarnDaemonService.h"
#include "TarnShared/Identity.h"
#include "es/linux/LinuxSystemEventSource.h"
#include "es/linux/SupervisedLaunch.h"
#include "ne/FlowDelivery.h"

// Handed to each posix_spawn below, so the filter inherits the TARN_RUNTIME_DIR that Daemon sets
// just before starting it.
extern char** environ;

using namespace tarn;
using namespace tarn::daemon;
namespace fs = std::filesystem;

namespace {

// One child makes all of these connects in a run, which spreads its start and exit thinly: 20 ms
// of start-up adds 10 us to each connect.
constexpr int kConnects = 2000;

// The values double as the benchmark's arguments, and ConnectPerCall casts state.range(0) back to
// a Mode. kBare builds no Daemon, kEmulated builds one that allows every event it is asked about,
// and kJudged also starts the filter.
enum Mode : int { kBare = 0, kEmulated = 1, kJudged = 2 };

// readlink adds no terminator, so the string is built from the returned length; a failure gives an
// empty string. The path serves both as the program to launch and as the one exec rule in the
// policy, so the two must stay the same.
std::string self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Accepts and closes connections on 127.0.0.1 until the program ends.
std::uint16_t server() {
  // The initialiser runs once, on the first call, so the policy and the child's arguments name the
  // same port and only one accepting thread exists.
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 4096);
    // sin_port was left at 0, so the kernel picks a free port at bind and getsockname reads it
    // back.
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    // The thread owns fd from here on and nothing joins it. Accepting without pause keeps the
    // backlog from filling up and slowing the connects being timed.
    std::thread([fd] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    }).detach();
    return ntohs(at.sin_port);
  }();
  return port;
}

// The client that sessions are registered under. It reports this process's own ids, swallows
// notifications as delivered, and answers a prompt at once with no decision, so nothing waits for
// a person.
class Owner final : public ClientConnection {
 public:
  pid_t processIdentifier() const override { return ::getpid(); }
  uid_t effectiveUserIdentifier() const override { return ::geteuid(); }
  gid_t effectiveGroupIdentifier() const override { return ::getegid(); }
  bool peerRunning() const override { return true; }
  void invalidate() override {}
  bool sendDenialNotification(const std::string&, const std::string&) override { return true; }
  bool sendWriteBackFailure(const std::string&, const std::string&) override { return true; }
  void promptForTestDecision(const std::string&,
                             std::function<void(std::optional<std::int64_t>)> answer) override {
    answer(std::nullopt);
  }
};

// The daemon's objects as start-up wires them, with the filter (its test build) as a process.
struct Daemon {
  // The order matters: the runtime directory and its files must exist before the filter is spawned
  // with their paths, and the filter's socket is waited for before any event source is created.
  explicit Daemon(bool judged) {
    char pattern[] = "/tmp/tarn-flow-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    ::setenv("TARN_RUNTIME_DIR", dir.c_str(), 1);
    // Each of these streams is a temporary that closes at the end of its statement, so the files
    // are complete on disk before the filter can read them.
    std::ofstream(dir / "info.json") << R"({"CFBundleVersion": ")" << tarnBuildNumber()
                                     << R"(", "NetworkExtension": {"NEMachServiceName": ")"
                                     << NEConnection::defaultMachServiceName() << R"("}})";
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(dir / "hosts") << "";
    // The exec rule names only this binary and the network rule only the port of server(), which
    // is just what the connect loop needs.
    std::ofstream(dir / "policy.yml")
        << "schema_version: 1\nfiles:\n  rules:\n    - path: /**\nexec:\n  rules:\n    - path: "
        << self() << "\nnetwork:\n  rules:\n    - host: 127.0.0.1\n      ports: [" << server()
        << "]\n";
    if (judged) {
      const std::string info = (dir / "info.json").string();
      const std::string resolv = (dir / "resolv.conf").string();
      const std::string hosts = (dir / "hosts").string();
      const char* args[] = {FLOW_BENCH_FILTER, info.c_str(), resolv.c_str(), hosts.c_str(),
                            nullptr};
      ::posix_spawn(&filterPid, FLOW_BENCH_FILTER, nullptr, nullptr, const_cast<char* const*>(args),
                    environ);
      // Polls for the filter's socket for at most 500 waits of 10 ms, about 5 seconds. The router
      // is built with the same service name.
      const auto flows = dir / (platform::ne::flowServiceName(tarnBuildNumber()) + ".sock");
      for (int i = 0; i < 500 && !fs::exists(flows); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The emulated mode answers true here without touching the router, so the gap between the two
    // supervised modes is the cost of judging.
    source = std::make_unique<platform::LinuxSystemEventSource>(
        [this, judged](const platform::SyscallEvent& e) {
          return judged ? router.judge(e) : true;
        });
    client = std::make_unique<ESClient>(*source, tracker, metrics, log);
    handlers = std::make_unique<AuthorizationHandlers>(*client, notifier, log);
    client->setAuthHandlers(handlers.get());
    link->setCallbackDependencies(std::make_shared<NECallbackDependenciesImpl>(
        tracker, [](const std::string&, const Denial&) {}, link));
    service = std::make_unique<TarnDaemonService>(TarnDaemonService::Dependencies{
        tracker, *client, *link, connections, compileSessionAsCaller, "0", tarnBuildNumber(),
        [](const std::shared_ptr<ClientConnection>&) {}, log});
  }
  // Tears down in the reverse of the build order: the handlers were built on the client and the
  // client on the source.
  ~Daemon() {
    handlers.reset();
    client.reset();
    source.reset();
    // The pid stays 0 when no filter was started, and kill with pid 0 would signal this whole
    // process group.
    if (filterPid > 0) {
      ::kill(filterPid, SIGTERM);
      ::waitpid(filterPid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  bool ready() const { return client->esClientResult() == 0; }

  // Runs argv as a new session's first process and waits for it; wall seconds.
  double run(const std::vector<std::string>& argv) {
    // Counting up gives each run a fresh id: BENCH1, then BENCH2.
    const std::string id = "BENCH" + std::to_string(++sessions);
    // Read straight after the call, so this relies on the reply being delivered before
    // registerSession returns.
    bool registered = false;
    service->registerSession(owner, id, (dir / "policy.yml").string(), dir.string(), "/root",
                             "root", "", ::getpid(), 0,
                             [&](bool ok, std::optional<std::string>) { registered = ok; });
    if (!registered) return -1;
    SessionListenerHandOff handOff(tracker, *source, log);
    platform::SupervisedLaunchSpec spec;
    spec.executable = argv.front();
    spec.arguments = argv;
    // The clock starts after registration and is read before deregistration, so the figure covers
    // the launch, the connects, the exit and the wait for it.
    const auto start = std::chrono::steady_clock::now();
    // The launch passes in a descriptor and the child's pid. Ownership of the descriptor moves on
    // to the hand-off, and an empty result is reported back to the launch as false.
    auto child = platform::launchSupervised(spec, [&](platform::UniqueFd l, pid_t pid) {
      return handOff.handOff(*owner, id, pid, std::move(l)).has_value();
    });
    if (!child) return -1;
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    // connectLoop exits with 1 at its first failed connect, so a single failure turns the whole
    // run into -1, as does death by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    service->deregisterSession(owner, id, [](bool) {});
    return seconds;
  }

  fs::path dir;
  pid_t filterPid = 0;
  int sessions = 0;
  platform::Logger log{"xyz.quorlin.tarn-daemon", "daemon"};
  // Members are constructed in the order declared: the log and this link must come before the
  // tracker, and the tracker before the router and notifier that refer to it.
  std::shared_ptr<NEConnection> link = NEConnection::create();
  ProcessTracker tracker{log, link.get()};
  SessionFlowRouter router{tracker, *link, platform::ne::flowServiceName(tarnBuildNumber())};
  AuthMetrics metrics{log};
  SessionConnectionManager connections{log};
  asio::thread_pool noticeQueue{1};
  DenialNotifier notifier{tracker, connections, noticeQueue, log};
  // Held by pointer because these are built in the constructor body, once the files and the filter
  // are in place.
  std::unique_ptr<platform::LinuxSystemEventSource> source;
  std::unique_ptr<ESClient> client;
  std::unique_ptr<AuthorizationHandlers> handlers;
  std::unique_ptr<TarnDaemonService> service;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
};

// Launches the same program with the same arguments as Daemon::run, and likewise returns -1 on
// failure, so the two results compare directly.
double runBare(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlives the spawn; the list must end in a
  // null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ConnectPerCall(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const std::vector<std::string> argv = {self(), "--connect-loop", std::to_string(kConnects),
                                         std::to_string(server())};
  // Stays null in the bare mode, and the loop below picks its runner by that. Building it out here
  // keeps set-up out of the measured time.
  std::unique_ptr<Daemon> daemon;
  if (mode != kBare) {
    if (::geteuid() != 0) {
      state.SkipWithError("supervision needs root");
      return;
    }
    daemon = std::make_unique<Daemon>(mode == kJudged);
    if (!daemon->ready()) {
      state.SkipWithError("the event source cannot start here");
      return;
    }
  }
  double seconds = 0;
  for (auto _ : state) seconds = daemon ? daemon->run(argv) : runBare(argv);
  if (seconds < 0) {
    state.SkipWithError("a connect failed");
    return;
  }
  // A run of 0.1 seconds gives 0.1 * 1e6 / 2000 = 50 us.
  state.counters["us_per_connect"] = seconds * 1e6 / kConnects;
}
// One iteration is already 2000 connects. Real time is used because the work happens in other
// processes, which this thread's CPU time would miss.
BENCHMARK(ConnectPerCall)
    ->Arg(kBare)
    ->Arg(kEmulated)
    ->Arg(kJudged)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The supervised program: n connects to 127.0.0.1:port; exits 1 at the first failure.
int connectLoop(int n, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    // A connected TCP socket cannot connect again, so each round needs a new one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    ::close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, since the children are this same
  // binary and must only run the loop.
  if (argc == 4 && std::strcmp(argv[1], "--connect-loop") == 0) {
    return connectLoop(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
