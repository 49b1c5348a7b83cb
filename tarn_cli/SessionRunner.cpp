#include "SessionRunner.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "ExecutableLookup.h"
#include "Loggers.h"
#include "NotificationForwarder.h"
#include "Output.h"
#include "PTYSession.h"
#include "RunPreparation.h"
#include "StatusCheck.h"
#include "TarnShared/Identity.h"
#include "TerminalPrompt.h"
#include "Utf8.h"
#include "es/linux/SupervisedLaunch.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tarn::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kDeathSlice = std::chrono::milliseconds(10);
constexpr auto kInterruptWindow = std::chrono::milliseconds(500);

struct Account {
  std::string user;
  std::string home;
};

std::optional<Account> ownAccount() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_name == nullptr || entry->pw_dir == nullptr)
    return std::nullopt;
  return Account{entry->pw_name, entry->pw_dir};
}

std::optional<std::string> currentDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path.string();
}

// The text after the last "/" of the first command word, as typed.
std::string agentNameOf(const std::string& word) {
  const auto slash = word.find_last_of('/');
  return repairUTF8(slash == std::string::npos ? word : word.substr(slash + 1));
}

// Tests stand in for a slow or stopped launcher here: TARN_TEST_HAND_OFF_DELAY_MS delays the
// listener's hand-off after registration.
void handOffDelayForTests() {
  const char* delay = std::getenv("TARN_TEST_HAND_OFF_DELAY_MS");
  if (delay == nullptr) return;
  char* end = nullptr;
  const long ms = std::strtol(delay, &end, 10);
  if (end != delay && *end == '\0' && ms > 0 && ms <= 60'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

std::uint64_t elapsedSeconds(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The signal state this program was started with. The command gets it unchanged, as it would
// have bare: a signal its caller ignored (`nohup`, a script's background job) stays ignored in
// the command, and this program does not pass it on either.
struct InheritedSignals {
  sigset_t mask;
  std::vector<int> ignored;  // of the signals the session takes
  std::vector<int> handled;  // the others: their default action, as found

  static InheritedSignals found() {
    InheritedSignals found;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &found.mask);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGWINCH}) {
      struct sigaction action {};
      const bool ignored = ::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
      (ignored ? found.ignored : found.handled).push_back(sig);
    }
    return found;
  }

  // The signals the session takes through its main loop; blocked before any thread starts, so
  // that none of the program's threads takes them in its place. An ignored one stays unblocked,
  // so that the kernel drops it, except SIGWINCH: the proxy resizes its terminal on it.
  sigset_t taken() const {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : handled) sigaddset(&set, sig);
    sigaddset(&set, SIGWINCH);
    return set;
  }
};

// One run of a session: everything the handlers on the main loop and the callback threads
// share. Held by a shared pointer; callbacks hold it weakly.
struct Session {
  MainLoop loop;
  const platform::Logger& log;
  std::unique_ptr<PTYSession> pty;  // the prompt box: main thread only

  std::mutex sigintLock;
  std::int64_t sigintCount = 0;
  std::optional<Clock::time_point> sigintLast;

  std::mutex daemonLock;
  bool daemonDied = false;

  std::mutex exitLock;
  bool processExited = false;
  int terminationStatus = 0;

  pid_t child = 0;  // set once launched; the child stays unreaped until its exit is handled

  std::mutex writeBackLock;
  std::optional<std::string> writeBackFailure;  // the daemon's word that a learned rule was lost

  explicit Session(const platform::Logger& logger) : log(logger) {}

  bool childRunning() {
    std::lock_guard guard(exitLock);
    return child > 0 && !processExited;
  }
  bool hasExited() {
    std::lock_guard guard(exitLock);
    return processExited;
  }
  bool daemonHasDied() {
    std::lock_guard guard(daemonLock);
    return daemonDied;
  }

  void handleInterrupt() {
    const bool running = childRunning();
    log.info(fmt::format("handleInterrupt called, process.isRunning={}", running ? 1 : 0));
    if (!running) return;
    std::int64_t count;
    {
      std::lock_guard guard(sigintLock);
      const auto now = Clock::now();
      const bool within = sigintLast && now - *sigintLast < kInterruptWindow;
      sigintLast = now;
      sigintCount = within ? sigintCount + 1 : 1;
      count = sigintCount;
    }
    log.info(fmt::format("Interrupt: count={}, shouldForceKill={}", count, count > 2 ? 1 : 0));
    if (count < 3) {
      ::kill(child, SIGINT);
      if (count == 2) printVerbose("Press Ctrl+C again to force kill");
    } else {
      printVerbose("Force killing process...");
      ::kill(child, SIGKILL);
    }
  }

  // A refusal that no agent took, on the user's terminal (main thread only): one line each,
  // between pieces of the child's output, and once how to answer such refusals.
  void showRefusal(const Denial& denial, const std::string& policyPath) {
    std::string line = "tarn: refused " + refusalText(denial);
    if (const auto& process = denial.processName()) line += " (" + *process + ")";
    std::vector<std::string> lines{sanitizeForTerminal(line)};
    if (!refusalHintShown) {
      refusalHintShown = true;
      lines.push_back(sanitizeForTerminal(
          "tarn: no agent took this refusal. To allow such operations, run tarn-agent (or the "
          "Tarn app) and answer its notification, or add a rule to " +
          (policyPath.empty() ? std::string(".tarn/policy.yml") : policyPath) +
          " (tarn observe learns them)"));
    }
    for (const auto& text : lines) {
      if (pty) {
        pty->writeNotice(text);
      } else {
        printError(text);
      }
    }
  }

  void showRuleRefusal(const Denial& denial) {
    std::string line = "tarn: refused " + refusalText(denial);
    if (const auto& process = denial.processName()) line += " (" + *process + ")";
    line = sanitizeForTerminal(line + ": denied by the policy");
    if (pty) {
      pty->writeNotice(line);
    } else {
      printError(line);
    }
  }

  static std::string refusalText(const Denial& denial) {
    switch (denial.denialCase()) {
      case Denial::Case::file:
        return denial.operation().value_or("access") + " " + denial.target();
      case Denial::Case::network:
        return "connection to " + denial.target() +
               (denial.address() ? " at " + *denial.address() : std::string());
      case Denial::Case::exec:
        return "exec " + denial.target();
      case Denial::Case::signal:
        return "signal " + denial.target();
      case Denial::Case::ioDevice:
        return "device " + denial.target();
    }
    return denial.target();
  }

  bool refusalHintShown = false;  // main thread only

  // The test question on the terminal, on the main thread, with the proxy out of the way.
  void askTestPrompt(const TestPromptDetails& details,
                     const CLICallbackHandler::PromptReply& reply) {
    if (pty) {
      pty->pause();
      pty->drain();
    }
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    const auto answer = promptTerminalDecision(details.summary, details.processName);
    reply(static_cast<std::int64_t>(answer));
    // No device-status request after the prompt: the terminal's reply would reach the child
    // as typed input. The prompt leaves the cursor hidden: the child's comes back.
    if (pty) {
      pty->restoreCursor();
      pty->resume();
    }
  }
};

}  // namespace

bool servicesHealthy(DaemonClient& client) {
  const TarnStatus status = StatusCheck::fetchStatus(client, true);
  if (status.isHealthy()) return true;
  status.printStatus();
  status.printFixInstructions();
  return false;
}

int runSession(const SessionOptions& options, const HealthGate& healthGate) {
  setVerbose(options.verbose);
  if (options.command.empty()) {
    printError("No command specified");
    return 1;
  }
  const auto inherited = InheritedSignals::found();
  const sigset_t signals = inherited.taken();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The session's processes must not trace this process, read or write its memory, or take its
  // descriptors (the daemon connection among them), even as its own user.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  const auto cwd = currentDirectory();
  const auto account = ownAccount();
  if (!cwd || !isValidUTF8(*cwd)) {
    printError("The current directory cannot be used: its path is unreadable or not valid UTF-8");
    return 1;
  }
  if (!account) {
    printError("Cannot find the user name and home directory of this account");
    return 1;
  }

  auto session = std::make_shared<Session>(options.observe ? observeLog() : runLog());
  std::weak_ptr<Session> weakSession = session;
  auto client = DaemonClient::create();
  client->connectToDaemon();
  if (!healthGate(*client)) return 1;

  const std::string sessionId = options.sessionId.value_or(generateBase36SessionId(6));
  if (options.observe) {
    printVerbose("Session: " + sessionId + " (observe mode)");
    if (options.overwriteDenied) {
      printVerbose("  --overwrite-denied: explicitly denied actions will also be allowed");
    }
  } else {
    printVerbose("Session: " + sessionId);
  }

  const auto prepared = prepareRunSession(options.policy, sessionId);
  if (!prepared) {
    printError(prepared.error());
    client->disconnect();
    return 1;
  }
  const auto sessionStart = Clock::now();

  auto forwarder = NotificationForwarder::create();
  if (!options.observe) {
    client->setDenialHandler(
        [forwarder, weakSession, policyPath = prepared->policyPath.value_or("")](
            const std::string& id, const Denial& denial) {
          forwarder->forwardDenial(id, policyPath, denial, [weakSession, denial, policyPath] {
            if (auto s = weakSession.lock()) {
              s->loop.post([weakSession, denial, policyPath] {
                if (auto live = weakSession.lock()) live->showRefusal(denial, policyPath);
              });
            }
          });
        });
  }
  // A rule's refusal is the terminal's only: no agent can allow what a rule denies.
  client->setRuleRefusalHandler([weakSession](const std::string&, const Denial& denial) {
    if (auto s = weakSession.lock()) {
      s->loop.post([weakSession, denial] {
        if (auto live = weakSession.lock()) live->showRuleRefusal(denial);
      });
    }
  });
  forwarder->connectToAgent();

  const XPCSandboxMode mode = !options.observe          ? XPCSandboxMode::sandbox
                              : options.overwriteDenied ? XPCSandboxMode::observeOverwrite
                                                        : XPCSandboxMode::observe;
  const pid_t ownPid = ::getpid();
  const auto [registered, registerError] =
      client->registerSession(sessionId, prepared->policyPath, *cwd, account->home, account->user,
                              options.registry, ownPid, mode);
  if (!registered) {
    printError("Failed to register session: " + registerError.value_or("unknown error"));
    client->disconnect();
    return 1;
  }
  printVerbose(fmt::format("Session registered with daemon (root PID: {})", ownPid));

  const std::string modeLabel = !options.observe          ? "sandbox"
                                : options.overwriteDenied ? "observe_overwrite"
                                                          : "observe";
  forwarder->forwardSessionStarted(sessionId, agentNameOf(options.command.front()),
                                   prepared->policyPath ? "file" : "default", modeLabel);

  if (!options.observe) {
    client->setTestPromptHandler(
        [weakSession](const TestPromptDetails& details, CLICallbackHandler::PromptReply reply) {
          auto session = weakSession.lock();
          if (!session) return reply(1);
          session->loop.post([weakSession, details, reply = std::move(reply)] {
            if (auto s = weakSession.lock()) s->askTestPrompt(details, reply);
          });
        });
  }

  // Sent before the reply to the deregistration below, so it is in by the time that returns.
  client->setWriteBackFailureHandler(
      [weakSession, sessionId](const std::string& id, const std::string& message) {
        auto s = weakSession.lock();
        if (!s || id != sessionId) return;
        std::lock_guard guard(s->writeBackLock);
        if (!s->writeBackFailure) s->writeBackFailure = message;
      });

  // Every way out from here on deregisters and reports the end, except a daemon death.
  const auto endEarly = [&](const std::string& reason) {
    client->deregisterSession(sessionId);
    forwarder->forwardSessionEnded(sessionId, elapsedSeconds(sessionStart), reason, 0);
    client->disconnect();
    if (session->pty) session->pty->cleanup();
    return 1;
  };

  const std::string& word = options.command.front();
  const auto executable = resolveExecutable(word);
  if (!executable) {
    printError("Command not found: " + word);
    return endEarly("command_not_found");
  }

  const bool terminals = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  const bool wantPty = !options.noPty && (options.observe || !options.terminalPrompts) && terminals;
  if (wantPty) {
    session->pty = std::make_unique<PTYSession>(session->loop);
    if (const auto started = session->pty->start(); !started) {
      printVerbose("Failed to allocate PTY: " + started.error().description());
      printVerbose("Falling back to standard I/O (TUI apps may not work correctly)");
      session->pty->cleanup();
      session->pty.reset();
    }
  }

  platform::SupervisedLaunchSpec spec;
  spec.executable = *executable;
  spec.arguments = options.command;
  if (prepared->environment) {
    std::vector<std::string> environment;
    for (const auto& [name, value] : *prepared->environment) {
      environment.push_back(name + "=" + value);
    }
    spec.environment = std::move(environment);
  }
  spec.defaultSignals = inherited.handled;
  spec.ignoredSignals = inherited.ignored;
  spec.signalMask = inherited.mask;
  spec.onlyStandardDescriptors = true;
  platform::UniqueFd devNull;
  if (session->pty && session->pty->slaveFd() >= 0) {
    const int slave = session->pty->slaveFd();
    spec.standardInput = spec.standardOutput = spec.standardError = slave;
    spec.controllingTerminal = slave;
  } else if (!options.observe && options.terminalPrompts) {
    devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    spec.standardInput = devNull.get();
  }

  client->captureDaemonPID();
  client->onDaemonExit = [weakSession] {
    auto s = weakSession.lock();
    if (!s) return;
    {
      std::lock_guard guard(s->daemonLock);
      s->daemonDied = true;
    }
    printVerbose("Daemon process exited - terminating session");
    if (s->childRunning()) ::kill(s->child, SIGKILL);
  };
  client->startMonitoringDaemon(session->loop);
  if (client->daemonPID() >= 1 && ::kill(client->daemonPID(), 0) != 0 && errno == ESRCH) {
    printError("Daemon died before monitoring could start");
    return endEarly("daemon_died");
  }

  platform::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  // With a proxied terminal, Ctrl+C reaches the child's terminal, whose line discipline signals
  // the foreground job, as in any terminal; signalling the child from here as well would
  // interrupt (or, the third time, kill) a shell whose job is what the user meant.
  if (signalFd) {
    session->loop.watch(signalFd.get(), [s = session.get(), fd = signalFd.get()] {
      signalfd_siginfo info;
      while (::read(fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGINT) {
          s->handleInterrupt();
        } else if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) && s->childRunning()) {
          ::kill(s->child, static_cast<int>(info.ssi_signo));
        }
        // SIGWINCH without a proxy: nothing to pass on; with one, its own source takes it.
      }
    });
  }

  std::optional<std::string> handOffRefusal;
  // The read floor that the daemon gives with the hand-off, for the child to take on.
  platform::UniqueFd readFloor;
  spec.readFloor = [&readFloor] { return std::move(readFloor); };
  auto launched = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t child) {
    handOffDelayForTests();
    // A refusal ends the launch: the command never runs without its supervisor.
    handOffRefusal =
        client->handOffSessionListener(sessionId, child, std::move(listener), &readFloor);
    return !handOffRefusal;
  });
  devNull.reset();
  if (!launched) {
    printError("Failed to start process: " + handOffRefusal.value_or(launched.error()));
    // Refused by the session's filter: the program is named, as any other refusal is.
    if (!handOffRefusal && launched.error() == std::string("exec: ") + std::strerror(EPERM)) {
      printError(sanitizeForTerminal("tarn: refused exec " + spec.executable + " (" +
                                     options.command.front() +
                                     "): the policy allows no exec of it; add an exec rule to " +
                                     prepared->policyPath.value_or(".tarn/policy.yml")));
    }
    return endEarly("launch_failed");
  }
  {
    std::lock_guard guard(session->exitLock);
    session->child = launched->pid;
  }
  printVerbose(fmt::format("Started agent process with PID: {}", launched->pid));
  if (session->pty) {
    if (const auto proxying = session->pty->startProxying(launched->pid); !proxying) {
      printVerbose("Failed to start PTY proxying: " + proxying.error().description());
    }
  }

  const int childPidfd = launched->pidfd.get();
  session->loop.watch(childPidfd, [s = session.get(), childPidfd] {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(childPidfd), &info, WEXITED) !=
        0) {
      return;
    }
    std::lock_guard guard(s->exitLock);
    s->processExited = true;
    // The exit code, or the number of the signal that ended it.
    s->terminationStatus = info.si_status;
  });

  while (!session->hasExited() && !session->daemonHasDied()) session->loop.runOnce(kSlice);

  if (session->daemonHasDied()) {
    while (!session->hasExited()) session->loop.runOnce(kDeathSlice);
    if (session->pty) session->pty->cleanup();
    printError("Session terminated due to daemon failure");
    return 1;
  }

  const int status = session->terminationStatus;
  if (session->pty) {
    session->pty->forwardPendingOutput();
    session->pty->cleanup();
  }
  printVerbose(fmt::format("Process exited with code: {}", status));

  if (const auto tracked = client->getTrackedProcesses(sessionId)) {
    std::vector<std::int64_t> alive;
    for (const auto& entry : *tracked) {
      const auto it = entry.find("pid");
      if (it == entry.end() || !it->second.is_number_integer()) continue;
      const auto pid = it->second.get<std::int64_t>();
      if (pid == ownPid || pid <= 0 || pid > INT32_MAX) continue;
      if (::kill(static_cast<pid_t>(pid), 0) == 0) alive.push_back(pid);
    }
    if (!alive.empty()) {
      printVerbose(fmt::format("{} process(es) still running in session", alive.size()));
      for (const auto pid : alive) printVerbose(fmt::format("  PID {}", pid));
    }
  }
  // Refusals the daemon reported before its answer above and no agent took are shown now.
  session->loop.runOnce(std::chrono::milliseconds(0));
  const auto all = client->getTrackedProcesses(sessionId);
  const auto processCount = static_cast<std::uint32_t>(all ? all->size() : 0);

  if (client->deregisterSession(sessionId)) {
    printVerbose("Session deregistered");
  } else {
    printVerbose("Failed to deregister session");
  }
  // The daemon tells the session's last refusals ahead of that answer.
  session->loop.runOnce(std::chrono::milliseconds(0));
  forwarder->forwardSessionEnded(sessionId, elapsedSeconds(sessionStart),
                                 status == 0 ? "normal" : "error", processCount);
  forwarder->disconnect();
  client->disconnect();
  // The command ran, but what observing learned is not all in the file: not a success.
  std::optional<std::string> lost;
  {
    std::lock_guard guard(session->writeBackLock);
    lost = session->writeBackFailure;
  }
  if (lost) {
    printError(sanitizeForTerminal("tarn: learned rules were not written to " +
                                   prepared->policyPath.value_or(".tarn/policy.yml") + ": " +
                                   *lost));
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace tarn::cli
