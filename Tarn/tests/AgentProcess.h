/*
 * Runs the test agent as a child and talks to it over two pipes, a line out and a line back. The
 * constructor spawns it and waits for "ready"; deny sends a denial and waits for "ok"; stop kills
 * and reaps it. Check started() before deny, as a failed start can leave the streams null.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace tarn::app::testing {

// The test agent (TestAgentMain) as a child process on the current TARN_RUNTIME_DIR.
class AgentProcess {
 public:
  AgentProcess() {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2 on 0
    // and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = TARN_TEST_AGENT;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = ::fdopen(in[1], "w");
    output_ = ::fdopen(out[0], "r");
    started_ = pid_ > 0 && readLine() == "ready";
  }
  ~AgentProcess() { stop(); }

  bool started() const { return started_; }
  // Hands the agent one denial; true once it holds the prompt.
  bool deny(const std::string& session, const std::string& policy, const std::string& json) {
    std::fprintf(input_, "%s %s %s\n", session.c_str(), policy.c_str(), json.c_str());
    std::fflush(input_);
    return readLine() == "ok";
  }
  // Ends the agent at once, as a crash or a stop does.
  void stop() {
    // Clearing the pid and the streams makes a second call harmless, as when the destructor
    // follows an explicit stop.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (input_) std::fclose(input_);
    if (output_) std::fclose(output_);
    input_ = output_ = nullptr;
  }

 private:
  std::string readLine() {
    char buffer[256];
    // A dead agent gives end of file, hence an empty line, which matches neither "ready" nor "ok".
    if (!output_ || !std::fgets(buffer, sizeof buffer, output_)) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = 0;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  bool started_ = false;
};

}  // namespace tarn::app::testing
