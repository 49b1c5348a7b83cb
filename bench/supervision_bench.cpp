// The cost of supervision: a notified (allowed, emulated) open against a bare one, on the source
// alone and through the daemon's interface client, and small builds (compiler runs one after
// another; a make tree with four jobs) supervised through the client with everything allowed
// against the same builds bare (paired runs, medians); with the daemon side's wake-ups and CPU
// time per answer.
// Run as root: bench/supervision_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Sessions run as their user, not as root: every run, bare or supervised, runs as nobody, so
// that the supervised one pays for taking the user's identity as a real session does.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Runs argv as nobody, supervised or bare, and waits for it; returns the wall time in seconds,
// or -1 when it could not be started or did not succeed (a failed build would time less).
double runOnce(const std::vector<std::string>& command, Mode mode) {
  const std::vector<std::string> argv = asNobody(command);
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// What this process (the daemon's side: its workers and helpers) spent.
struct Usage {
  long voluntary = 0;  // context switches
  long total = 0;
  double cpuSeconds = 0;
  double systemSeconds = 0;  // of cpuSeconds, in the kernel
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {u.ru_nvcsw, u.ru_nvcsw + u.ru_nivcsw, seconds(u.ru_utime) + seconds(u.ru_stime),
            seconds(u.ru_stime)};
  }
  Usage& operator+=(const Usage& o) {
    voluntary += o.voluntary;
    total += o.total;
    cpuSeconds += o.cpuSeconds;
    systemSeconds += o.systemSeconds;
    return *this;
  }
  Usage operator-(const Usage& o) const {
    return {voluntary - o.voluntary, total - o.total, cpuSeconds - o.cpuSeconds,
            systemSeconds - o.systemSeconds};
  }
};

// Per answer: wake-ups (voluntary switches: each is a sleep and the wake-up that ends it), all
// switches (preemption too, which grows with the machine's load) and CPU time.
void countUsage(benchmark::State& state, const Usage& used, long answers) {
  if (answers <= 0) return;
  const double n = static_cast<double>(answers);
  state.counters["wakeups_per_answer"] = static_cast<double>(used.voluntary) / n;
  state.counters["switches_per_answer"] = static_cast<double>(used.total) / n;
  state.counters["daemon_cpu_us_per_answer"] = used.cpuSeconds * 1e6 / n;
  state.counters["daemon_kernel_us_per_answer"] = used.systemSeconds * 1e6 / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void OpenPerCall(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  if (!available(mode)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  const long events0 = gEvents.load();
  const Usage before = Usage::now();
  double seconds = 0;
  for (auto _ : state) {
    seconds = runOnce({self(), "--open-loop", std::to_string(kOpens)}, mode);
  }
  if (seconds < 0) {
    state.SkipWithError("the run failed");
    return;
  }
  state.counters["us_per_open"] = seconds * 1e6 / kOpens;
  if (mode != kBare) countUsage(state, Usage::now() - before, gEvents.load() - events0);
}
BENCHMARK(OpenPerCall)
    ->Arg(kBare)
    ->Arg(kSource)
    ->Arg(kClient)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A shell starting a small program again and again, bare and supervised through the client:
// what a process's start costs the daemon (its fork, exec and exit followed, the exec judged,
// its loader's opens answered) besides the answers alone.
void ProgramStarts(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  if (!available(mode)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  constexpr int kStarts = 300;
  const std::vector<std::string> argv{
      "/bin/sh", "-c",
      "i=0; while [ $i -lt " + std::to_string(kStarts) + " ]; do /bin/true; i=$((i+1)); done"};
  const long events0 = gEvents.load();
  const Usage before = Usage::now();
  double seconds = 0;
  for (auto _ : state) seconds = runOnce(argv, mode);
  if (seconds < 0) {
    state.SkipWithError("the run failed");
    return;
  }
  state.counters["us_per_start"] = seconds * 1e6 / kStarts;
  if (mode == kBare) return;
  const long answers = gEvents.load() - events0;
  const Usage used = Usage::now() - before;
  state.counters["answers_per_start"] = static_cast<double>(answers) / kStarts;
  state.counters["daemon_cpu_us_per_start"] = used.cpuSeconds * 1e6 / kStarts;
  countUsage(state, used, answers);
}
BENCHMARK(ProgramStarts)
    ->Arg(kBare)
    ->Arg(kClient)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same build bare and supervised through the client, in pairs run back to back (the order
// alternating) so that a change in the machine's load falls on both; medians over the pairs.
void pairedBuilds(benchmark::State& state, const std::vector<std::string>& argv, int pairs) {
  std::vector<double> bare, supervised, ratios;
  long answers = 0;
  Usage used;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      const bool bareFirst = i % 2 == 0;
      double b = 0, s = 0;
      if (bareFirst) b = runOnce(argv, kBare);
      const long events0 = gEvents.load();
      const Usage before = Usage::now();
      s = runOnce(argv, kClient);
      used += Usage::now() - before;
      answers += gEvents.load() - events0;
      if (!bareFirst) b = runOnce(argv, kBare);
      if (b < 0 || s < 0) {
        state.SkipWithError(b < 0 ? "the bare build failed" : "the supervised build failed");
        return;
      }
      bare.push_back(b);
      supervised.push_back(s);
      ratios.push_back(s / b);
    }
  }
  state.counters["bare_s"] = median(bare);
  state.counters["supervised_s"] = median(supervised);
  state.counters["ratio"] = median(ratios);
  state.counters["answers_per_build"] = static_cast<double>(answers) / pairs;
  countUsage(state, used, answers);
}

std::string scratchDirectory() {
  char dirTemplate[] = "/tmp/tarn-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  chmod(dir.c_str(), 0777);  // the builds run as nobody
  return dir;
}

// One compiler run after another: each is a few processes (driver, compiler, assembler, linker)
// with little compiling, so what a process's start costs weighs most here.
void CompilerRuns(benchmark::State& state) {
  if (!available(kClient)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  const std::string dir = scratchDirectory();
  std::ofstream(dir + "/hello.c") << "#include <stdio.h>\nint main(void){puts(\"hi\");return 0;}\n";
  std::string script;
  for (int i = 0; i < kCompilerRuns; ++i) {
    script += "gcc -O2 -o " + dir + "/hello" + std::to_string(i) + " " + dir + "/hello.c; ";
  }
  pairedBuilds(state, {"/bin/sh", "-c", script}, static_cast<int>(state.range(0)));
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(CompilerRuns)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small make tree built with four jobs: 16 objects of a few hundred lines each, then the
// program, every object built anew each time (calls of several processes answered side by
// side).
void ParallelMake(benchmark::State& state) {
  if (!available(kClient)) {
    state.SkipWithError("the event source needs root");
    return;
  }
  constexpr int kObjects = 16;
  const std::string dir = scratchDirectory();
  std::string objects;
  for (int f = 0; f < kObjects; ++f) {
    std::ofstream src(dir + "/unit" + std::to_string(f) + ".c");
    src << "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
    for (int fn = 0; fn < 40; ++fn) {
      const std::string name = "u" + std::to_string(f) + "_" + std::to_string(fn);
      src << "int " << name << "(const char* s, int n) {\n"
          << "  char buf[64]; int acc = n;\n"
          << "  snprintf(buf, sizeof buf, \"%s-%d\", s, n);\n"
          << "  for (size_t i = 0; i < strlen(buf); ++i) acc = acc * 31 + buf[i];\n"
          << "  return acc ^ (int)strtol(buf + 1, NULL, 10);\n}\n";
    }
    objects += " unit" + std::to_string(f) + ".o";
  }
  std::ofstream(dir + "/main.c")
      << "int u0_0(const char*, int);\nint main(void){return u0_0(\"x\", 1) & 1;}\n";
  std::ofstream(dir + "/Makefile") << "prog: main.o" << objects << "\n\tgcc -o $@ $^\n"
                                   << "%.o: %.c\n\tgcc -O2 -c -o $@ $<\n";
  pairedBuilds(state, {"/usr/bin/make", "-s", "-B", "-j4", "-C", dir},
               static_cast<int>(state.range(0)));
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(ParallelMake)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
