/*
 * Builds a command line, runs it and reduces the outcome to success or one line of text.
 * SystemPrivilegedRunner::run puts the helper's path before the caller's arguments and passes the
 * list to runProgram, which keeps status and error text apart. A program that could not be run at
 * all comes back as an error, not as a status.
 */
#include "registration/PrivilegedRunner.h"

#include "services/ProgramRun.h"

#include <unistd.h>

namespace tarn::platform {

std::string privilegedHelperPath(const std::string& installRoot) {
  return installRoot + "/libexec/tarn-privileged";
}

tl::expected<ProgramResult, std::string> runProgram(const std::vector<std::string>& argv) {
  // What the program prints is not ours to print: `Tarn --register-services` owns its output.
  auto run = services::runCapturing(argv, 2, services::OtherStreams::discarded);
  if (!run) return tl::unexpected(run.error());
  return ProgramResult{run->status, std::move(run->text)};
}

tl::expected<void, std::string> SystemPrivilegedRunner::run(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  // pkexec must stand first, as it takes the rest of the list as the command to run.
  if (::geteuid() != 0) argv.push_back("/usr/bin/pkexec");
  argv.push_back(helperPath_);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = runProgram(argv);
  if (!result) return tl::unexpected(result.error());
  if (result->status == 0) return {};
  // The helper's last line says why; pkexec's own refusals (126, 127) say little.
  std::string text = result->errorOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are already gone, so "a\nb\n" gives "b".
  if (const auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  if (text.empty()) {
    text = result->status == 126 ? "The administrator request was dismissed"
                                 : "ended with status " + std::to_string(result->status);
  }
  return tl::unexpected(text);
}

}  // namespace tarn::platform
