// The cost of supervision: a notified (allowed, emulated) open against a bare one, and a small
// build supervised by a session that allows everything against the same build bare.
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
#include "es/linux/SupervisedLaunch.h"

using namespace tarn::platform;

namespace {

constexpr int kOpens = 20000;
constexpr int kCompilerRuns = 20;

std::atomic<long> gEvents{0};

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

// Runs argv, supervised or bare, and waits for it; returns the wall time in seconds.
double runOnce(const std::vector<std::string>& argv, bool supervised) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (supervised) {
    SupervisedLaunchSpec spec;
    spec.executable = argv.front();
    spec.arguments = argv;
    auto child = launchSupervised(spec, [](UniqueFd l, pid_t p) {
      return source()->addSessionListener(std::move(l), 0, p).has_value();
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
  bool supervised = state.range(0) != 0;
  if (supervised && !source()) {
    state.SkipWithError("the event source needs root");
    return;
  }
  long events0 = gEvents.load();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  double seconds = 0;
  for (auto _ : state) {
    seconds = runOnce({self(), "--open-loop", std::to_string(kOpens)}, supervised);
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
BENCHMARK(OpenPerCall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void CompilerRuns(benchmark::State& state) {
  bool supervised = state.range(0) != 0;
  if (supervised && !source()) {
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
  for (auto _ : state) seconds = runOnce({"/bin/sh", "-c", script}, supervised);
  state.counters["seconds"] = seconds;
  if (supervised) state.counters["notifications"] = static_cast<double>(gEvents.load() - events0);
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(CompilerRuns)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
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
  source().reset();
  return 0;
}
