#pragma once

// Runs the built `tarn` in a project directory of its own, with a home directory of its own and
// no daemon or agent reachable, as a user would type a policy command there.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli::testing {

class PolicyProject {
 public:
  PolicyProject() {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(home());
  }

  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path runtime() const { return dir_ / "run"; }

  // Writes `text` to `name`, relative to the project directory.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    return dir_.write("project/" + name, text);
  }

  // The file's text, or nothing when it cannot be read.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(project() / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> env() const {
    // Proxies are cleared so that no command reaches beyond this machine by way of one.
    return environmentWith({{"HOME", home().string()},
                            {"TARN_RUNTIME_DIR", runtime().string()},
                            {"TARN_LOG_STDERR", std::nullopt},
                            {"http_proxy", std::nullopt},
                            {"https_proxy", std::nullopt},
                            {"all_proxy", std::nullopt},
                            {"HTTP_PROXY", std::nullopt},
                            {"HTTPS_PROXY", std::nullopt},
                            {"ALL_PROXY", std::nullopt},
                            {"no_proxy", std::nullopt},
                            {"NO_PROXY", std::nullopt}});
  }

  // `tarn` with `args`, its current directory the project directory.
  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv{"/usr/bin/env", "-C", project().string(), TARN_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env.empty() ? this->env() : env, input);
  }

 private:
  TempDir dir_;
};

}  // namespace tarn::cli::testing
