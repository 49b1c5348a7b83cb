// The IPC transport against the bare socket it rides on, measured in the same run, each against
// a second process as the daemon and its clients are:
//   BM_RawSocketpairPingPong  64 bytes there and back over a socketpair to a child that echoes;
//   BM_XPCCallRoundTrip       one call with a reply on one connection to a child that serves it,
//                             the caller blocking on a semaphore as the daemon client does;
//   BM_XPCOneWayThroughput    one-way messages on one connection, counted once served
//                             (items_per_second).
// p50_us and p99_us are the round-trip percentiles (target: the call's p50 within 3x the
// ping-pong's; over 50,000 one-way messages per second).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xpc/XPCListener.h"
#include "xpc/XPCTyped.h"

extern char** environ;

namespace tarn::platform {

using Clock = std::chrono::steady_clock;

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_RawSocketpairPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent may already run threads.
    ::close(fds[0]);
    char buffer[64];
    while (::recv(fds[1], buffer, sizeof(buffer), MSG_WAITALL) == sizeof(buffer)) {
      if (::send(fds[1], buffer, sizeof(buffer), 0) != sizeof(buffer)) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char message[64] = {};
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    ::send(fds[0], message, sizeof(message), 0);
    ::recv(fds[0], message, sizeof(message), MSG_WAITALL);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  reportPercentiles(state, micros);
}
BENCHMARK(BM_RawSocketpairPingPong)->UseRealTime();

class Bench {
 public:
  virtual ~Bench() = default;
  virtual void echo(std::string text, std::function<void(std::string)> reply) = 0;
  virtual void note(std::int64_t n) = 0;
};

class BenchService final : public Bench {
 public:
  void echo(std::string text, std::function<void(std::string)> reply) override { reply(text); }
  void note(std::int64_t) override {}
};

const XPCProtocol<Bench>& benchProtocol() {
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<Bench>("Bench");
    p->operation<&Bench::echo>("echo:withReply:").operation<&Bench::note>("note:");
    return p;
  }();
  return *protocol;
}

// Serves Bench in this process until standard input closes.
int serve() {
  auto listener = XPCListener::forService("bench");
  auto service = std::make_shared<BenchService>();
  listener->setDelegate([service](const std::shared_ptr<XPCConnection>& c) {
    c->setExportedInterface(benchProtocol().interface());
    c->setExportedObject(benchProtocol().exporting(service));
    return true;
  });
  if (!listener->resume()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// A child process serving Bench and one resumed connection to it.
struct Link {
  Link() {
    runtimeDir = (std::filesystem::temp_directory_path() / "tarn-ipc-bench-XXXXXX").string();
    if (::mkdtemp(runtimeDir.data()) == nullptr) std::abort();
    ::setenv("TARN_RUNTIME_DIR", runtimeDir.c_str(), 1);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {selfPath().data(), const_cast<char*>("--serve"), nullptr};
    if (::posix_spawn(&server, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    serverInput = in[1];
    char line[16] = {};
    if (::read(out[0], line, sizeof(line)) <= 0) std::abort();  // "ready"
    ::close(out[0]);
    connection = XPCConnection::forService("bench");
    connection->setRemoteObjectInterface(benchProtocol().interface());
    connection->resume();
  }
  ~Link() {
    connection->invalidate();
    ::close(serverInput);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir, ec);
  }

  static std::string& selfPath() {
    static std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    return path;
  }

  // One call, waited for like a blocking client waits.
  void roundTrip(const std::string& text) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    xpcCall(connection->remoteObjectProxyWithErrorHandler([&](const XPCError&) { std::abort(); }),
            "echo:withReply:", std::function<void(std::string)>([&](std::string) {
              std::lock_guard lock(m);
              done = true;
              cv.notify_one();
            }),
            text);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  pid_t server = -1;
  int serverInput = -1;
  std::shared_ptr<XPCConnection> connection;
  std::string runtimeDir;
};

void BM_XPCCallRoundTrip(benchmark::State& state) {
  Link link;
  const std::string text(32, 'x');
  link.roundTrip(text);  // dial outside the measurement
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    link.roundTrip(text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_XPCCallRoundTrip)->UseRealTime();

void BM_XPCOneWayThroughput(benchmark::State& state) {
  // Messages counted only once the peer has served them: each batch ends with a call, which the
  // peer serves after every message before it.
  constexpr std::int64_t kBatch = 1000;
  Link link;
  link.roundTrip("dial");
  const auto proxy = link.connection->remoteObjectProxy();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kBatch; ++i) xpcSend(proxy, "note:", sent++);
    link.roundTrip("drain");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_XPCOneWayThroughput)->UseRealTime();

}  // namespace tarn::platform

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return tarn::platform::serve();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
