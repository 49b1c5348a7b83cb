/*
 * Shows audit records in one of two ways. Without --follow, the callback makes one call to
 * `bridge::read_logs` and exits with its status; with it, `follow` polls audit.log and prints what
 * `AuditFollower` returns for each chunk until interrupted. Both take their directory from
 * `auditDirectory`, so the environment override and the choice by user ID apply to either mode.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "AuditFollower.h"
#include "CommandSupport.h"
#include "Commands.h"
#include "Output.h"
#include "audit_functions.h"

namespace tarn::cli {
namespace {

// Holds the parsed options; `lines` counts only for the one-shot read, as `follow` does not use
// it.
struct LogsOptions {
  std::optional<std::string> session;
  bool denials = false;
  std::uint64_t lines = 50;
  bool follow = false;
};

// The daemon's audit directory; TARN_AUDIT_DIR moves it, for tests and development. Root reads
// the log itself; any other user reads the copy that holds the records of their own sessions.
std::string auditDirectory() {
  const char* dir = std::getenv("TARN_AUDIT_DIR");
  // A variable set to the empty string counts as unset.
  const std::string log = dir != nullptr && *dir != '\0' ? dir : "/var/log/tarn";
  const uid_t uid = ::getuid();
  return uid == 0 ? log : bridge::audit_user_directory(log, uid);
}

void writeOut(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed per line, so a reader behind a pipe sees each record without waiting for a full
  // buffer.
  std::fflush(stdout);
}

[[noreturn]] void follow(const LogsOptions& options, const std::string& directory) {
  const std::string path = (std::filesystem::path(directory) / "audit.log").string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    printError("No active log file to follow (audit.log does not exist)");
    printVerbose("  Use without --follow to read rotated logs.");
    exitWithStatus(1);
  }
  printVerbose(fmt::format("Following {} (Ctrl+C to stop)...", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
  // Starting at the end shows only what is appended from now on.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  ::signal(SIGINT, [](int) { ::_exit(0); });
  // A blocked SIGINT would stay pending and the handler would not run, so Ctrl+C could not end the
  // loop.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

  AuditFollower follower(options.session, options.denials);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file `read` gives 0; the offset stays, so the next try after 100 ms picks
    // up new bytes.
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (const auto& line : follower.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      writeOut(line);
    }
  }
}

}  // namespace

void addLogsCommand(CLI::App& root) {
  // Shared with the callback, because the parser fills these fields after this function has
  // returned.
  auto options = std::make_shared<LogsOptions>();
  auto* command = root.add_subcommand("logs", "View tarn audit logs");
  command->add_option("--session", options->session, "Filter by session ID");
  command->add_flag("--denials", options->denials, "Only show denials");
  command->add_option("-l,--lines", options->lines, "Number of lines to show (default: 50)")
      ->check(countValidator());
  command->add_flag("--follow", options->follow, "Follow log file (like tail -f)");
  command->callback([options] {
    requireUTF8("--session", options->session);
    const std::string directory = auditDirectory();
    // Does not return, so the rest runs only without --follow.
    if (options->follow) follow(*options, directory);
    std::fflush(stdout);
    const std::int32_t status =
        bridge::read_logs(directory, options->lines, options->session, options->denials);
    std::fflush(stdout);
    exitWithStatus(status);
  });
}

}  // namespace tarn::cli
