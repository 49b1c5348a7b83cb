#pragma once

// Privileged steps of the management app: one helper program (tarn-privileged, in the
// installation's libexec/) with a fixed set of argument lists, run through pkexec so that the
// system asks for an administrator, or directly when the app already runs as root.

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::platform {

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs the helper with `arguments`; the helper's error text when it failed.
  virtual tl::expected<void, std::string> run(const std::vector<std::string>& arguments) = 0;
};

class SystemPrivilegedRunner final : public PrivilegedRunner {
 public:
  explicit SystemPrivilegedRunner(std::string helperPath) : helperPath_(std::move(helperPath)) {}
  tl::expected<void, std::string> run(const std::vector<std::string>& arguments) override;

 private:
  std::string helperPath_;
};

// The helper of the installation whose root is `installRoot`.
std::string privilegedHelperPath(const std::string& installRoot);

// Runs `argv` (no shell) and waits; standard error is captured, standard output discarded. The
// exit status and that text.
struct ProgramResult {
  int status = -1;
  std::string errorOutput;
};
tl::expected<ProgramResult, std::string> runProgram(const std::vector<std::string>& argv);

}  // namespace tarn::platform
