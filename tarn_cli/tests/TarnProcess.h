/*
 * Starts a child process with chosen arguments, environment and standard input, and gathers both
 * of its output streams until they close or a deadline passes. The usual path is to build an
 * environment from the current one, then hand it to the runner, directly or through the wrapper
 * that supplies the tarn binary. Separate helpers probe a Unix-domain socket, so a caller can wait
 * for a server to listen before going on.
 */
#pragma once

// Runs a program (the built `tarn` above all) as a real child process and collects what it
// wrote and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarn::cli::testing {

struct ProcessResult {
  // Stays -1 when the pipes or the spawn fail. A child killed at the deadline by SIGKILL (9)
  // reports 137.
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// The current environment with `changes` applied (an absent value removes the variable).
inline std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Every name in the changes is left out here, even one about to get a new value, so the loop
    // below cannot produce a duplicate entry.
    if (!changes.count(name)) result.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The first element of argv must be a path to the program, since posix_spawn does not search PATH.
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const std::string& input = "",
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 at 0, 1
  // and 2 lose that flag and survive.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An empty mask stops the child from inheriting signals blocked in the calling thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // These arrays only borrow the strings' storage, so argv and env must stay unchanged until the
  // spawn returns.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed in the parent next; while it still held out[1] or err[1], reading
  // could never reach end of file.
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // With or without input, closing in[1] afterwards is what lets the child see the end of its
  // standard input.
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Recomputed on each pass, so a child that keeps printing cannot extend its time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted wait goes back to the deadline check above.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported even though only POLLIN was requested; the read then returns any
      // remaining bytes, and finally 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can be drained alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only streams left open by the deadline exit are still to be closed here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// `tarn` with `args`, in the given environment.
inline ProcessResult runTarn(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& input = "") {
  std::vector<std::string> argv{TARN_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, env, input);
}

// Whether the Unix-domain socket at `path` takes connections now.
inline bool acceptsConnections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether it takes connections within `limit`.
inline bool awaitAccepting(const std::string& path, std::chrono::milliseconds limit) {
  // At least one attempt is made, even with a zero limit. With 50 ms and instant refusals,
  // attempts fall at about 0, 20, 40 and 60 ms before it gives up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!acceptsConnections(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tarn::cli::testing
