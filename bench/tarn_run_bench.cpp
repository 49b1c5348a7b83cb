// What supervision costs a user: workloads run bare and through `tarn run` with the real services
// (the daemon with the session's policy, its audit records, process tracking and the network
// filter), in pairs run back to back with the order alternating, so that the load of a shared
// machine falls on both alike; the median ratio of the pairs is the figure.
//
// Every run goes through this program's own timing wrapper, bare and supervised alike, which
// times the command alone: the session's own start and end (registration, the wait for the
// agent) are told apart in the `tarn run` column. Sessions run with and without an agent (a
// stand-in serving the agent's protocol).
//
// Beside them, each workload without an agent runs under the session's own seccomp filter with a
// listener that lets every notified call go on at once and does nothing else (the "notify floor"
// column): what the kernel's notifications cost by themselves on this machine, the least that any
// supervisor answering these calls from user space can cost.
//
// Each per-call row also shows the daemon's CPU time per call beside that of the notify floor's
// listener: the daemon's own share of the cost, read directly.
//
// Run as root: bench/tarn_run_bench [--benchmark_filter=...] [pairs=5 via TARN_BENCH_PAIRS]
// With TARN_BENCH_USER=<name> every workload runs as that user, bare, under the notify floor and
// through `tarn run` alike (the services stay root's): an ordinary user's session, whose answers
// the daemon gives with that user's credentials.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingAgent.h"
#include "es/linux/NotifyListener.h"
#include "es/linux/SupervisedLaunch.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCompilerRuns = 20;
constexpr int kObjects = 16;
constexpr int kRepoFiles = 5000;
constexpr int kTreeFiles = 50000;
constexpr int kTrueRuns = 1000;
constexpr int kOpens = 20000;
constexpr int kConnects = 1000;
constexpr int kFailedOpens = 20000;
constexpr int kCreates = 5000;
constexpr int kTinyUnits = 120;  // and main.c
constexpr int kPythonModules = 120;
constexpr int kPythonTestFiles = 40;
constexpr int kPackages = 150;
constexpr int kPackageFiles = 20;

std::string self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int pairs() {
  const char* text = std::getenv("TARN_BENCH_PAIRS");
  const int n = text ? std::atoi(text) : 5;
  return n > 0 ? n : 5;
}

// The user the workloads run as (TARN_BENCH_USER); unset: root, as the services.
struct RunAs {
  bool set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // empty when the user has none to use
};

const RunAs& runAs() {
  static const RunAs who = [] {
    RunAs r;
    const char* name = std::getenv("TARN_BENCH_USER");
    if (name == nullptr || *name == '\0') return r;
    const passwd* pw = getpwnam(name);
    if (pw == nullptr) {
      std::fprintf(stderr, "tarn_run_bench: no user named %s\n", name);
      std::exit(2);
    }
    r.set = true;
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    struct stat st {};
    if (::stat(pw->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == pw->pw_uid) {
      r.home = pw->pw_dir;
    }
    return r;
  }();
  return who;
}

// Gives what the workloads write to the user they run as.
void handOver(const fs::path& path) {
  if (!runAs().set) return;
  if (lchown(path.c_str(), runAs().uid, runAs().gid) != 0) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (lchown(it->path().c_str(), runAs().uid, runAs().gid) != 0) return;
  }
}

// A program of this build, or of the build tree TARN_BENCH_BUILD names (the same layout), to
// measure another version of the services with the same workloads.
std::string built(const std::string& path) {
  const char* other = std::getenv("TARN_BENCH_BUILD");
  const std::string own = TARN_BUILD_DIR;
  if (other == nullptr || path.rfind(own, 0) != 0) return path;
  return other + path.substr(own.size());
}

// Starts argv with envp, its output to `output` (or /dev/null); returns its pid.
// With `asUser`, as the user the workloads run as.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
            const std::string& output = "/dev/null", const std::string& cwd = "",
            bool asUser = false) {
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (asUser && runAs().set &&
        (setgroups(0, nullptr) != 0 || setgid(runAs().gid) != 0 || setuid(runAs().uid) != 0)) {
      _exit(126);
    }
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  return pid;
}

int wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runQuietly(const std::vector<std::string>& argv, const std::string& cwd = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return wait(spawn(argv, env, "/dev/null", cwd));
}

// The services as installed: the command, the daemon and the filter copied into an installation
// root of the benchmark's own, both services running for the benchmark's life.
class Services {
 public:
  Services() {
    char pattern[] = "/tmp/tarn-run-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    root_ = dir_ / "opt";
    for (const char* d : {"bin", "lib", "libexec"}) fs::create_directories(root_ / d);
    copy(built(TARN_CLI_BINARY), root_ / "bin/tarn");
    copy(built(TARN_DAEMON_BINARY), root_ / "libexec/tarn-daemon");
    copy(built(TARN_FILTER_BINARY), root_ / "libexec/tarn-network-extension");
    copy(built(TARN_FILTER_BINARY) + ".info.json",
         root_ / "libexec/tarn-network-extension.info.json");
    copy(built(TARN_SHARED_LIBRARY), root_ / "lib" / TARN_SHARED_SONAME);
    // The base a project made by `tarn init` depends on, where the command finds it.
    fs::create_directories(root_ / "share/tarn/policies");
    copy(built(std::string(TARN_BUILD_DIR) + "/share/tarn/policies/linux-base.yml"),
         root_ / "share/tarn/policies/linux-base.yml");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "log");
    project_ = dir_ / "project";
    fs::create_directories(project_ / ".tarn");
    fs::create_directories(dir_ / "home");
    handOver(dir_ / "home");
    // The agent stand-in, when one serves, is found through the same runtime directory.
    setenv("TARN_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    filter_ = spawn({(root_ / "libexec/tarn-network-extension").string()}, env(),
                    (dir_ / "filter.out").string());
    daemon_ =
        spawn({(root_ / "libexec/tarn-daemon").string()}, env(), (dir_ / "daemon.out").string());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (wait(spawn({(root_ / "bin/tarn").string(), "status", "--quiet"}, env())) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~Services() {
    for (const pid_t pid : {daemon_, filter_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      wait(pid);
    }
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("TARN_BENCH_KEEP")) fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const fs::path& project() const { return project_; }
  const fs::path& dir() const { return dir_; }
  fs::path auditLog() const { return dir_ / "log" / "audit.log"; }
  pid_t daemon() const { return daemon_; }

  // The services'.
  std::vector<std::string> env() const {
    auto out = userEnv();
    out.push_back("LD_LIBRARY_PATH=" + (root_ / "lib").string());
    return out;
  }
  // A workload's, bare and through `tarn run` alike: a user's, with no library path of the
  // installation's (the command finds its library by its own run path), which would cost every
  // program the workload starts a dozen failed opens of library directories.
  std::vector<std::string> userEnv() const {
    return {
        "TARN_RUNTIME_DIR=" + (dir_ / "run").string(), "TARN_AUDIT_DIR=" + (dir_ / "log").string(),
        "PATH=/usr/bin:/bin", "HOME=" + home(), "LANG=C",
        // As the services' supervisor runs them: their log on standard error.
        "TARN_LOG_STDERR=1",
        // The services' own log level, to measure what writing every line costs.
        "TARN_LOG_LEVEL=" +
            std::string(std::getenv("TARN_LOG_LEVEL") ? std::getenv("TARN_LOG_LEVEL") : "info")};
  }

  // The workloads' home: root's, or the user's own, else one of the benchmark's.
  std::string home() const {
    if (!runAs().set) return std::getenv("HOME") ? std::getenv("HOME") : "/root";
    if (!runAs().home.empty()) return runAs().home;
    return (dir_ / "home").string();
  }

  // `tarn run` of argv in the project directory.
  std::vector<std::string> run(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{(root_ / "bin/tarn").string(), "run", "--no-pty", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // A project as `tarn init` makes it, with the policy it writes (and so no read floor: it allows
  // reading some trees, not the whole root) and the rules the benchmark's timing wrapper needs
  // to run in it (its program and this build tree, read); empty when that failed.
  const fs::path& initProject() const {
    static const fs::path made = [this] {
      const fs::path dir = dir_ / "init-project";
      fs::create_directories(dir);
      std::vector<std::string> argv{(root_ / "bin/tarn").string(), "init"};
      if (wait(spawn(argv, env(), "/dev/null", dir.string())) != 0) return fs::path();
      const fs::path file = dir / ".tarn" / "policy.yml";
      std::stringstream text;
      text << std::ifstream(file).rdbuf();
      std::string policy = text.str();
      const std::string files = "files:\n  rules:\n";
      const std::string exec = "exec:\n  rules: []\n";
      const auto atFiles = policy.find(files);
      if (atFiles == std::string::npos || policy.find(exec) == std::string::npos) return fs::path();
      policy.insert(atFiles + files.size(),
                    "  - path: " + std::string(TARN_BUILD_DIR) + "/**\n    operations: [read]\n");
      policy.replace(policy.find(exec), exec.size(), "exec:\n  rules:\n  - path: " + self() + "\n");
      std::ofstream(file) << policy;
      handOver(dir);
      return dir;
    }();
    return made;
  }

  void writePolicy(const std::string& extra) const {
    std::ofstream(project_ / ".tarn" / "policy.yml")
        << "schema_version: 1\n"
        << "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
        << "    - path: /usr/lib/gcc/**\n    - path: /usr/libexec/**\n"
        << "    - path: " << self() << "\n"
        << "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
        << "    - path: /dev/null\n      operations: [read, write]\n"
        << "    - path: /tmp/**\n      operations: [read, write, create, delete, rename]\n"
        << extra;
  }

 private:
  static void copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }

  fs::path dir_, root_, project_;
  pid_t daemon_ = -1, filter_ = -1;
  bool ready_ = false;
};

Services& services() {
  static Services s;
  return s;
}

// Holds the listening socket that the connect workload reaches, accepting and closing.
struct LoopbackServer {
  int fd = -1;
  int port = 0;
  std::thread acceptor;
  std::atomic<bool> stop{false};
  LoopbackServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(fd, 512);
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    acceptor = std::thread([this] {
      while (!stop) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
  }
  ~LoopbackServer() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    acceptor.join();
  }
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

// Scratch files every workload reads, made once.
struct Scratch {
  fs::path dir;
  Scratch() {
    char pattern[] = "/tmp/tarn-run-bench-data-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
    if (!dir.empty()) handOver(dir);
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

// One pair's figures.
struct Timing {
  double command = -1;     // the command alone, as the wrapper timed it
  double whole = -1;       // the whole process (for a session: `tarn run` start to end)
  double commandCpu = 0;   // the command's processes, user and system
  double daemonCpu = 0;    // the daemon's, meanwhile (a session only)
  double listenerCpu = 0;  // the notify floor's listener process's own (under the floor only)
};

// CPU seconds a process has used, all its threads, to the nanosecond.
double cpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

enum class Under { Bare, Tarn, NotifyFloor };

// Runs the command under the timing wrapper, bare, through `tarn run`, or under the notify floor.
Timing timed(const std::vector<std::string>& command, Under under, const std::string& cwd) {
  const bool supervised = under == Under::Tarn;
  const fs::path out = scratch().dir / "timing";
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(out.string() + ".listener", ec);
  std::vector<std::string> argv{self(), "--timed", out.string(), "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  if (supervised) argv = services().run(argv);
  if (under == Under::NotifyFloor) argv.insert(argv.begin(), {self(), "--notify-floor", "--"});
  const double daemonBefore = supervised ? cpuSeconds(services().daemon()) : 0;
  const auto start = Clock::now();
  const int status = wait(spawn(argv, services().userEnv(), "/dev/null", cwd, true));
  Timing t;
  t.whole = std::chrono::duration<double>(Clock::now() - start).count();
  if (supervised) t.daemonCpu = cpuSeconds(services().daemon()) - daemonBefore;
  std::ifstream in(out);
  double seconds = -1, cpu = 0;
  if (status == 0 && (in >> seconds >> cpu)) {
    t.command = seconds;
    t.commandCpu = cpu;
  }
  if (under == Under::NotifyFloor) {
    std::ifstream listener(out.string() + ".listener");
    listener >> t.listenerCpu;
  }
  return t;
}

struct Row {
  std::string name;
  double bare = 0, tarn = 0, ratio = 0, ratioMin = 0, ratioMax = 0, wholeRatio = 0;
  double floor = 0, floorRatio = 0;  // under the notify floor (rows without an agent)
  double overFloor = 0;              // tarn's time over the floor's, pair by pair
  // CPU: the command's and the daemon's together, supervised against the command's bare; less
  // sensitive to a loaded machine than wall time (it misses the wake-ups' latency).
  double cpuRatio = 0, daemonCpu = 0;
  double listenerCpu = 0;  // the notify floor's listener: what answering costs at the least
  std::string perCall;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

// The agent stand-in for the rows "with agent".
std::unique_ptr<tarn::cli::testing::AgentStandIn>& agent() {
  static std::unique_ptr<tarn::cli::testing::AgentStandIn> a;
  return a;
}

// Bare against supervised, in pairs; counters and a row of the closing table.
Row paired(benchmark::State& state, const std::string& name,
           const std::vector<std::string>& command, const std::string& cwd, bool withAgent) {
  Row row;
  row.name = name + (withAgent ? " (agent)" : "");
  if (!services().ready()) {
    state.SkipWithError("the services did not start (root needed)");
    return row;
  }
  if (withAgent && !agent()) {
    agent() = std::make_unique<tarn::cli::testing::AgentStandIn>();
  } else if (!withAgent) {
    agent().reset();
  }
  std::vector<double> bare, tarn, ratios, wholeRatios, cpuRatios, daemonCpu, floor, floorRatios,
      overFloor, listenerCpu;
  for (auto _ : state) {
    const int n = pairs();
    for (int i = 0; i < n; ++i) {
      Timing b, s, f;
      if (i % 2 == 0) b = timed(command, Under::Bare, cwd);
      if (!withAgent && i % 2 == 0) f = timed(command, Under::NotifyFloor, cwd);
      s = timed(command, Under::Tarn, cwd);
      if (!withAgent && i % 2 != 0) f = timed(command, Under::NotifyFloor, cwd);
      if (i % 2 != 0) b = timed(command, Under::Bare, cwd);
      if (b.command < 0 || s.command < 0 || (!withAgent && f.command < 0)) {
        state.SkipWithError(b.command < 0   ? "the bare run failed"
                            : s.command < 0 ? "the supervised run failed"
                                            : "the run under the notify floor failed");
        return row;
      }
      if (!withAgent) {
        floor.push_back(f.command);
        floorRatios.push_back(f.command / b.command);
        overFloor.push_back(s.command / f.command);
        listenerCpu.push_back(f.listenerCpu);
      }
      bare.push_back(b.command);
      tarn.push_back(s.command);
      ratios.push_back(s.command / b.command);
      wholeRatios.push_back(s.whole / b.whole);
      if (b.commandCpu > 0) cpuRatios.push_back((s.commandCpu + s.daemonCpu) / b.commandCpu);
      daemonCpu.push_back(s.daemonCpu);
    }
  }
  row.bare = median(bare);
  row.tarn = median(tarn);
  row.ratio = median(ratios);
  row.ratioMin = *std::min_element(ratios.begin(), ratios.end());
  row.ratioMax = *std::max_element(ratios.begin(), ratios.end());
  row.wholeRatio = median(wholeRatios);
  row.cpuRatio = median(cpuRatios);
  row.daemonCpu = median(daemonCpu);
  row.floor = median(floor);
  row.floorRatio = median(floorRatios);
  row.overFloor = median(overFloor);
  row.listenerCpu = median(listenerCpu);
  if (!withAgent) {
    state.counters["floor_ratio"] = row.floorRatio;
    state.counters["over_floor"] = row.overFloor;
  }
  state.counters["cpu_ratio"] = row.cpuRatio;
  state.counters["daemon_cpu_s"] = row.daemonCpu;
  state.counters["bare_s"] = row.bare;
  state.counters["tarn_s"] = row.tarn;
  state.counters["ratio"] = row.ratio;
  state.counters["ratio_min"] = row.ratioMin;
  state.counters["ratio_max"] = row.ratioMax;
  state.counters["tarn_run_ratio"] = row.wholeRatio;
  return row;
}

void record(Row row) {
  if (row.bare > 0) rows().push_back(std::move(row));
}

std::string makeCompilerRuns() {
  const fs::path dir = scratch().dir / "cc";
  fs::create_directories(dir);
  std::ofstream(dir / "hello.c") << "#include <stdio.h>\nint main(void){puts(\"hi\");return 0;}\n";
  std::string script;
  for (int i = 0; i < kCompilerRuns; ++i) {
    script += "gcc -O2 -o " + (dir / ("hello" + std::to_string(i))).string() + " " +
              (dir / "hello.c").string() + " || exit 1; ";
  }
  handOver(dir);
  return script;
}

fs::path makeMakeTree() {
  const fs::path dir = scratch().dir / "make";
  fs::create_directories(dir);
  std::string objects;
  for (int f = 0; f < kObjects; ++f) {
    std::ofstream src(dir / ("unit" + std::to_string(f) + ".c"));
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
  std::ofstream(dir / "main.c")
      << "int u0_0(const char*, int);\nint main(void){return u0_0(\"x\", 1) & 1;}\n";
  std::ofstream(dir / "Makefile") << "prog: main.o" << objects << "\n\tgcc -o $@ $^\n"
                                  << "%.o: %.c\n\tgcc -O2 -c -o $@ $<\n";
  handOver(dir);
  return dir;
}

// A repository of kRepoFiles files in 50 directories, committed.
fs::path makeRepository() {
  const fs::path dir = scratch().dir / "repo";
  for (int d = 0; d < 50; ++d) {
    const fs::path sub = dir / ("dir" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < kRepoFiles / 50; ++f) {
      std::ofstream(sub / ("file" + std::to_string(f) + ".txt"))
          << "line " << d << " " << f << "\n";
    }
  }
  runQuietly({"/usr/bin/git", "init", "-q", dir.string()});
  runQuietly({"/usr/bin/git", "-C", dir.string(), "add", "-A"});
  for (int c = 0; c < 3; ++c) {
    std::ofstream(dir / "dir0" / "file0.txt", std::ios::app) << "change " << c << "\n";
    runQuietly({"/usr/bin/git", "-C", dir.string(), "-c", "user.name=bench", "-c",
                "user.email=bench@localhost", "commit", "-qam", "change " + std::to_string(c)});
  }
  // One changed and one new file, as a working tree has.
  std::ofstream(dir / "dir1" / "file1.txt", std::ios::app) << "edited\n";
  std::ofstream(dir / "untracked.txt") << "new\n";
  handOver(dir);
  return dir;
}

// kTreeFiles files in 250 directories.
fs::path makeTree() {
  const fs::path dir = scratch().dir / "tree";
  for (int d = 0; d < 250; ++d) {
    const fs::path sub = dir / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < kTreeFiles / 250; ++f) {
      const int fd =
          open((sub / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  handOver(dir);
  return dir;
}

// kTinyUnits one-function units and a main: a build whose every step is a program start and a
// handful of small files, as a project of many small sources has.
fs::path makeTinyUnits() {
  const fs::path dir = scratch().dir / "tiny";
  fs::create_directories(dir);
  std::string objects, declarations, calls;
  for (int u = 0; u < kTinyUnits; ++u) {
    const std::string name = "t" + std::to_string(u);
    std::ofstream(dir / (name + ".c"))
        << "int " << name << "(int x) { return x * 3 + " << u << "; }\n";
    objects += " " + name + ".o";
    declarations += "int " + name + "(int);\n";
    calls += "  s += " + name + "(s);\n";
  }
  std::ofstream(dir / "main.c") << declarations << "int main(void) {\n  int s = 1;\n"
                                << calls << "  return s == 0;\n}\n";
  std::ofstream(dir / "Makefile") << "prog: main.o" << objects << "\n\tgcc -o $@ $^\n"
                                  << "%.o: %.c\n\tgcc -O2 -c -o $@ $<\n";
  handOver(dir);
  return dir;
}

// A package of kPythonModules modules and kPythonTestFiles test modules that import them and
// the standard library, as a test run of a Python project does; byte code compiled beforehand,
// as after any earlier run.
fs::path makePythonProject() {
  const fs::path dir = scratch().dir / "python";
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "tests");
  std::ofstream(dir / "app" / "__init__.py");
  std::ofstream(dir / "tests" / "__init__.py");
  const char* stdlib[] = {"json",      "re",        "collections", "dataclasses", "pathlib",
                          "functools", "itertools", "typing",      "textwrap",    "string"};
  for (int m = 0; m < kPythonModules; ++m) {
    std::ofstream py(dir / "app" / ("m" + std::to_string(m) + ".py"));
    py << "import " << stdlib[m % 10] << "\n";
    if (m > 0) py << "from app import m" << m - 1 << "\n";
    py << "def f" << m << "(x):\n    return x + " << m << "\n";
  }
  for (int t = 0; t < kPythonTestFiles; ++t) {
    std::ofstream py(dir / "tests" / ("test_t" + std::to_string(t) + ".py"));
    py << "import unittest\n";
    for (int k = 0; k < 3; ++k) py << "from app import m" << (t * 3 + k) % kPythonModules << "\n";
    py << "class T" << t << "(unittest.TestCase):\n";
    for (int k = 0; k < 3; ++k) {
      const int m = (t * 3 + k) % kPythonModules;
      py << "    def test_" << k << "(self):\n        self.assertEqual(m" << m << ".f" << m
         << "(1), " << m + 1 << ")\n";
    }
  }
  runQuietly({"/usr/bin/python3", "-m", "compileall", "-q", dir.string()});
  handOver(dir);
  return dir;
}

// A cache of kPackages packages of kPackageFiles small files each, in one archive, that an
// install unpacks into a fresh tree, as a package manager's install from its cache does.
fs::path makePackageCache() {
  const fs::path dir = scratch().dir / "packages";
  const fs::path source = dir / "source";
  for (int p = 0; p < kPackages; ++p) {
    const fs::path package = source / ("pkg" + std::to_string(p));
    fs::create_directories(package / "lib");
    std::ofstream(package / "package.json")
        << "{\"name\": \"pkg" << p << "\", \"version\": \"1.0." << p << "\"}\n";
    for (int f = 1; f < kPackageFiles; ++f) {
      std::ofstream(package / "lib" / ("f" + std::to_string(f) + ".js"))
          << "module.exports = function f" << f << "(x) { return x + " << f << "; };\n";
    }
  }
  runQuietly({"/usr/bin/tar", "-cf", (dir / "cache.tar").string(), "-C", source.string(), "."});
  std::error_code ec;
  fs::remove_all(source, ec);
  handOver(dir);
  return dir;
}

const std::string& policyNetwork() {
  static const std::string text = "network:\n  rules:\n    - host: 127.0.0.1\n      ports: [" +
                                  std::to_string(server().port) + "]\n";
  return text;
}

void prepare() {
  static bool done = [] {
    services().writePolicy(policyNetwork());
    return true;
  }();
  (void)done;
}

void CompilerRuns(benchmark::State& state) {
  prepare();
  static const std::string script = makeCompilerRuns();
  record(paired(state, "20 × gcc -O2", {"/bin/sh", "-c", script}, services().project(),
                state.range(0) != 0));
}

void ParallelMake(benchmark::State& state) {
  prepare();
  static const fs::path dir = makeMakeTree();
  record(paired(state, "make -j4, 16 objects",
                {"/usr/bin/make", "-s", "-B", "-j4", "-C", dir.string()}, services().project(),
                state.range(0) != 0));
}

void GitStatusLog(benchmark::State& state) {
  prepare();
  static const fs::path dir = makeRepository();
  // From the project's directory, whose policy the session takes.
  record(paired(state, "git status + log, 5,000 files",
                {"/bin/sh", "-c",
                 "cd " + dir.string() + " && git status >/dev/null && git log --stat >/dev/null"},
                services().project(), state.range(0) != 0));
}

void StatOpen(benchmark::State& state) {
  prepare();
  static const fs::path dir = makeTree();
  record(paired(state, "stat + open of 50,000 files", {self(), "--stat-open", dir.string()},
                services().project(), state.range(0) != 0));
}

void FindUsr(benchmark::State& state) {
  prepare();
  // An ordinary user cannot list every directory there: those are left out, not failed.
  std::vector<std::string> find{"/usr/bin/find", "/usr"};
  if (runAs().set) find.insert(find.end(), {"!", "-readable", "-prune", "-o", "-print"});
  record(paired(state, "find /usr", find, services().project(), state.range(0) != 0));
}

void DirectoryWalk(benchmark::State& state) {
  prepare();
  static const fs::path dir = makeTree();
  record(paired(state, "directory walk, 250 dirs", {self(), "--walk", dir.string()},
                services().project(), state.range(0) != 0));
}

void TinyUnitsMake(benchmark::State& state) {
  prepare();
  static const fs::path dir = makeTinyUnits();
  record(paired(state, "make -j4, " + std::to_string(kTinyUnits + 1) + " tiny units",
                {"/usr/bin/make", "-s", "-B", "-j4", "-C", dir.string()}, services().project(),
                state.range(0) != 0));
}

void PythonTests(benchmark::State& state) {
  prepare();
  static const fs::path dir = makePythonProject();
  record(paired(
      state, "python unittest, " + std::to_string(kPythonModules + kPythonTestFiles) + " modules",
      {"/bin/sh", "-c",
       "cd " + dir.string() + " && /usr/bin/python3 -m unittest discover -q -s tests"},
      services().project(), state.range(0) != 0));
}

void PackageInstall(benchmark::State& state) {
  prepare();
  static const fs::path dir = makePackageCache();
  record(paired(state,
                "package install, " + std::to_string(kPackages * kPackageFiles) + " small files",
                {"/bin/sh", "-c",
                 "cd " + dir.string() +
                     " && rm -rf modules && mkdir modules && tar -xf cache.tar -C modules"},
                services().project(), state.range(0) != 0));
}

void ProgramStarts(benchmark::State& state) {
  prepare();
  Row row = paired(
      state, "1,000 × /bin/true",
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt " + std::to_string(kTrueRuns) + " ]; do /bin/true; i=$((i+1)); done"},
      services().project(), state.range(0) != 0);
  const double extra = (row.tarn - row.bare) / kTrueRuns * 1e3;
  state.counters["extra_ms_per_start"] = extra;
  char floorText[48] = "";
  // The rows with an agent have no floor run.
  if (row.floor > 0) {
    std::snprintf(floorText, sizeof floorText, " (floor %+.2f)",
                  (row.floor - row.bare) / kTrueRuns * 1e3);
  }
  char text[128];
  std::snprintf(text, sizeof text, "program start %+.2f ms%s, daemon %.0f µs", extra, floorText,
                row.daemonCpu / kTrueRuns * 1e6);
  row.perCall = text;
  record(std::move(row));
}

// A row of `count` calls of one kind, in a session without an agent: its figure per call
// (`what`: "open", "pair", ...) beside the whole.
void perCallRow(benchmark::State& state, const std::string& name,
                const std::vector<std::string>& command, int count, const std::string& what,
                const fs::path& project = services().project()) {
  prepare();
  Row row = paired(state, name, command, project.string(), false);
  char text[160];
  std::snprintf(text, sizeof text,
                "%.1f → %.1f µs per %s (floor %.1f), daemon CPU %.1f µs (floor's listener %.1f)",
                row.bare * 1e6 / count, row.tarn * 1e6 / count, what.c_str(),
                row.floor * 1e6 / count, row.daemonCpu * 1e6 / count,
                row.listenerCpu * 1e6 / count);
  state.counters["us_per_" + what] = row.tarn * 1e6 / count;
  state.counters["daemon_us_per_" + what] = row.daemonCpu * 1e6 / count;
  state.counters["listener_us_per_" + what] = row.listenerCpu * 1e6 / count;
  row.perCall = text;
  record(std::move(row));
}

void AllowedOpens(benchmark::State& state) {
  perCallRow(state, "allowed open", {self(), "--open-loop", std::to_string(kOpens)}, kOpens,
             "open");
}

// The same in a project made by `tarn init`, whose policy leaves the kernel no read floor: every
// open is the daemon's to make. Python opens in its loop (only the policy's programs run there).
void InitProjectOpens(benchmark::State& state) {
  const fs::path& project = services().initProject();
  if (project.empty()) {
    state.SkipWithError("tarn init failed, or wrote a policy the benchmark cannot extend");
    return;
  }
  const std::string loop = "import os\nfor _ in range(" + std::to_string(kOpens) +
                           "):\n    os.close(os.open('/etc/hostname', os.O_RDONLY))\n";
  perCallRow(state, "allowed open, project made by tarn init", {"/usr/bin/python3", "-c", loop},
             kOpens, "open", project);
}

void ThreadOpens(benchmark::State& state) {
  perCallRow(state, "allowed open, another thread",
             {self(), "--thread-open-loop", std::to_string(kOpens)}, kOpens, "open");
}

void FailedOpens(benchmark::State& state) {
  perCallRow(state, "failed open", {self(), "--missing-loop", std::to_string(kFailedOpens)},
             kFailedOpens, "open");
}

void CreateUnlinks(benchmark::State& state) {
  const fs::path dir = scratch().dir / "creates";
  fs::create_directories(dir);
  handOver(dir);
  perCallRow(state, "create + unlink",
             {self(), "--create-loop", dir.string(), std::to_string(kCreates)}, kCreates, "pair");
}

void AllowedConnects(benchmark::State& state) {
  perCallRow(state, "allowed connect",
             {self(), "--connect-loop", std::to_string(server().port), std::to_string(kConnects)},
             kConnects, "connect");
}

#define WORKLOAD(fn) \
  BENCHMARK(fn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
WORKLOAD(CompilerRuns);
WORKLOAD(ParallelMake);
WORKLOAD(GitStatusLog);
WORKLOAD(StatOpen);
WORKLOAD(FindUsr);
WORKLOAD(DirectoryWalk);
WORKLOAD(TinyUnitsMake);
WORKLOAD(PythonTests);
WORKLOAD(PackageInstall);
WORKLOAD(ProgramStarts);
BENCHMARK(AllowedOpens)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(InitProjectOpens)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ThreadOpens)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(FailedOpens)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(CreateUnlinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(AllowedConnects)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void printTable() {
  if (rows().empty()) return;
  if (runAs().set) {
    std::printf("\nworkloads run as uid %u\n", static_cast<unsigned>(runAs().uid));
  }
  std::printf(
      "\n| workload | bare | tarn | ratio (min–max) | notify floor | tarn ÷ floor | tarn run, "
      "whole "
      "| CPU ratio | daemon CPU | per call |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows()) {
    char floor[32] = "–", overFloor[32] = "–";
    if (r.floor > 0) {
      std::snprintf(floor, sizeof floor, "%.2f×", r.floorRatio);
      std::snprintf(overFloor, sizeof overFloor, "%.2f", r.overFloor);
    }
    std::printf(
        "| %s | %.3f s | %.3f s | %.2f× (%.2f–%.2f) | %s | %s | %.2f× | %.2f× | %.3f s | %s |\n",
        r.name.c_str(), r.bare, r.tarn, r.ratio, r.ratioMin, r.ratioMax, floor, overFloor,
        r.wholeRatio, r.cpuRatio, r.daemonCpu, r.perCall.c_str());
  }
}

// ---- the programs the workloads run -------------------------------------------------------

// Runs the command, writes the seconds it took into `out`, and exits with its status.
int timedRun(const char* out, char** argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  const int status = wait(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage used{};
  getrusage(RUSAGE_CHILDREN, &used);
  const auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  if (FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%.6f %.6f\n", seconds, cpu(used.ru_utime) + cpu(used.ru_stime));
    std::fclose(f);
  }
  return status;
}

// Answers every call the listener is told of with "go on", until no process runs under its
// filter any more.
void continueEverything(const tarn::platform::NotifyListener& listener) {
  for (;;) {
    auto notif = listener.receive();
    if (notif) {
      listener.answerContinue(notif->id);
      continue;
    }
    // ENOENT: a caller gone meanwhile, or no process left (the listener then hangs up).
    pollfd hangUp{listener.fd(), POLLIN, 0};
    if (notif.error() == EINTR ||
        (notif.error() == ENOENT && poll(&hangUp, 1, 0) >= 0 && !(hangUp.revents & POLLHUP))) {
      continue;
    }
    return;
  }
}

// Runs argv as a session's first process is started (the session's filter, its listener taken
// before the exec), answering every notified call at once, and exits with its status.
int notifyFloor(char** argv) {
  tarn::platform::SupervisedLaunchSpec spec;
  spec.executable = argv[0];
  for (char** arg = argv; *arg != nullptr; ++arg) spec.arguments.emplace_back(*arg);
  std::thread answering;
  auto child =
      tarn::platform::launchSupervised(spec, [&answering](tarn::platform::UniqueFd fd, pid_t) {
        answering = std::thread([listener = tarn::platform::NotifyListener(std::move(fd))] {
          // As the daemon's listeners: the answered process runs on at once on this processor.
          (void)listener.setSyncWakeUp();
          continueEverything(listener);
        });
        return true;
      });
  const int status = child ? wait(child->pid) : 2;
  if (!child) std::fprintf(stderr, "tarn_run_bench: %s\n", child.error().c_str());
  if (answering.joinable()) answering.join();
  // This process's own CPU, the listener's above all, beside the wrapper's timing file.
  if (argv[1] != nullptr && argv[2] != nullptr && std::strcmp(argv[1], "--timed") == 0) {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    const auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    if (FILE* f = std::fopen((std::string(argv[2]) + ".listener").c_str(), "w")) {
      std::fprintf(f, "%.6f\n", cpu(used.ru_utime) + cpu(used.ru_stime));
      std::fclose(f);
    }
  }
  return status;
}

// stat and open every file of the tree, directory by directory (the names are known: the
// listing is the walk's row).
int statOpen(const char* root) {
  char path[4096];
  for (int d = 0; d < 250; ++d) {
    for (int f = 0; f < kTreeFiles / 250; ++f) {
      std::snprintf(path, sizeof path, "%s/d%d/f%d", root, d, f);
      struct stat st {};
      if (stat(path, &st) != 0) return 1;
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      close(fd);
    }
  }
  return 0;
}

// Lists every directory of the tree, as a walk does (open, read the entries, close).
int walk(const char* root) {
  std::vector<std::string> queue{root};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (const auto& entry : fs::directory_iterator(queue[i])) {
      if (entry.is_directory()) queue.push_back(entry.path().string());
    }
  }
  return 0;
}

int connectLoop(int port, int count) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
    close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--timed") == 0 && std::strcmp(argv[3], "--") == 0) {
    return argc > 4 ? timedRun(argv[2], argv + 4) : 2;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--notify-floor") == 0 && std::strcmp(argv[2], "--") == 0) {
    return notifyFloor(argv + 3);
  }
  if (argc == 3 && std::strcmp(argv[1], "--open-loop") == 0) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) close(open("/etc/hostname", O_RDONLY | O_CLOEXEC));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--thread-open-loop") == 0) {
    // The same from a thread other than the main one, as compilers, runtimes and agents open.
    const int n = std::atoi(argv[2]);
    std::thread([n] {
      for (int i = 0; i < n; ++i) close(open("/etc/hostname", O_RDONLY | O_CLOEXEC));
    }).join();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--missing-loop") == 0) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      if (open("/etc/tarn-run-bench-missing", O_RDONLY | O_CLOEXEC) >= 0) return 1;
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--create-loop") == 0) {
    const std::string path = std::string(argv[2]) + "/file";
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return 1;
      close(fd);
      if (unlink(path.c_str()) != 0) return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--stat-open") == 0) return statOpen(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) return walk(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--connect-loop") == 0) {
    return connectLoop(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  (void)runAs();  // an unknown user ends the run before anything starts
  if (geteuid() != 0) {
    std::fprintf(stderr, "tarn_run_bench: the services run as root only\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  printTable();
  agent().reset();
  return 0;
}
