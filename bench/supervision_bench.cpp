// The cost of supervision: a notified (allowed, emulated) open against a bare one, on the source
// alone and through the daemon's interface client, and a small build supervised through the
// client with everything allowed against the same build bare.
// Run as root: bench/supervision_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "es/linux/LinuxEventSource.h"
#include "es/linux/LinuxSystemEventSource.h"
#include "es/linux/SupervisedLaunch.h"

using namespace tarn::platform;
namespace es = tarn::platform::es;

namespace {

constexpr int kOpens = 20000;
constexpr int kCompilerRuns = 20;

std::atomic<long> gEvents{0};

// How a run is supervised.
enum Mode : int { kBare = 0, kSource = 1, kClient = 2 };

// The source with a judge that allows everything.
std::unique_ptr<LinuxEventSource>& source() {
  static std::unique_ptr<LinuxEventSource> s = [] {
    LinuxEventSourceCallbacks cb;
    cb.judge = [](const SyscallEvent&) {
      gEvents.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    auto created = LinuxEventSource::create(std::move(cb));
    return created ? std::move(*created) : nullptr;
  }();
  return s;
}

// The daemon's path: the interface's client on the machine's source, every AUTH event
// subscribed and answered allow by the handler.
struct ClientPath {
  LinuxSystemEventSource system;
  std::unique_ptr<es::es_client_t> client;
};
std::unique_ptr<ClientPath>& clientPath() {
  static std::unique_ptr<ClientPath> p = [] {
    auto path = std::make_unique<ClientPath>();
    const auto handler = [](es::es_client_t* c, const es::es_message_t* m) {
      if (m->action_type != es::ES_ACTION_TYPE_AUTH) return;
      gEvents.fetch_add(1, std::memory_order_relaxed);
      if (const auto* open = std::get_if<es::es_event_open_t>(&m->event)) {
        es::es_respond_flags_result(c, m, static_cast<std::uint32_t>(open->fflag), false);
      } else {
        es::es_respond_auth_result(c, m, es::ES_AUTH_RESULT_ALLOW, false);
      }
    };
    if (path->system.newClient(handler, path->client) != es::ES_NEW_CLIENT_RESULT_SUCCESS) {
      return std::unique_ptr<ClientPath>();
    }
    std::vector<es::es_event_type_t> all;
    for (std::uint32_t t = 0; t < es::ES_EVENT_TYPE_LAST; ++t) {
      all.push_back(static_cast<es::es_event_type_t>(t));
    }
    es::es_subscribe(path->client.get(), all.data(), static_cast<std::uint32_t>(all.size()));
    return path;
  }();
  return p;
}

bool available(Mode mode) {
  return mode == kBare || (mode == kSource ? source() != nullptr : clientPath() != nullptr);
}

// Runs argv, supervised or bare, and waits for it; returns the wall time in seconds.
double runOnce(const std::vector<std::string>& argv, Mode mode) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (mode != kBare) {
    SupervisedLaunchSpec spec;
    spec.executable = argv.front();
    spec.arguments = argv;
    auto child = launchSupervised(spec, [mode](UniqueFd l, pid_t p) {
      if (mode == kSource) return source()->addSessionListener(std::move(l), 0, p).has_value();
      return clientPath()->system.addSessionListener(std::move(l), {0, 0, p}).has_value();
    });
    if (!child) return -1;
    pid = child->pid;
  } else {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void OpenPerCall(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const bool supervised = mode != kBare;
  if (!available(mode)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  long events0 = gEvents.load();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  double seconds = 0;
  for (auto _ : state) {
    seconds = runOnce({self(), "--open-loop", std::to_string(kOpens)}, mode);
  }
  getrusage(RUSAGE_SELF, &after);
  state.counters["us_per_open"] = seconds * 1e6 / kOpens;
  long events = gEvents.load() - events0;
  if (supervised && events > 0) {
    state.counters["daemon_wakeups_per_answer"] =
        static_cast<double>((after.ru_nvcsw + after.ru_nivcsw) -
                            (before.ru_nvcsw + before.ru_nivcsw)) /
        static_cast<double>(events);
  }
}
BENCHMARK(OpenPerCall)
    ->Arg(kBare)
    ->Arg(kSource)
    ->Arg(kClient)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void CompilerRuns(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const bool supervised = mode != kBare;
  if (!available(mode)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  char dirTemplate[] = "/tmp/tarn-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  std::ofstream(dir + "/hello.c") << "#include <stdio.h>\nint main(void){puts(\"hi\");return 0;}\n";
  std::string script;
  for (int i = 0; i < kCompilerRuns; ++i) {
    script += "gcc -O2 -o " + dir + "/hello" + std::to_string(i) + " " + dir + "/hello.c; ";
  }
  long events0 = gEvents.load();
  double seconds = 0;
  for (auto _ : state) seconds = runOnce({"/bin/sh", "-c", script}, mode);
  state.counters["seconds"] = seconds;
  if (supervised) state.counters["notifications"] = static_cast<double>(gEvents.load() - events0);
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(CompilerRuns)
    ->Arg(kBare)
    ->Arg(kClient)
    ->Arg(kBare)
    ->Arg(kClient)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open-loop") == 0) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) close(open("/etc/hostname", O_RDONLY));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  clientPath().reset();
  source().reset();
  return 0;
}
