/*
 * Asks the daemon for the processes tracked under one session and prints them to standard output,
 * one line per record. The connection is closed once the reply is in, before anything is printed.
 * Missing or wrongly typed fields get placeholders, so one odd record does not stop the report.
 */
#include <fmt/format.h>

#include <cstdint>
#include <iostream>
#include <limits>

#include "CommandSupport.h"
#include "Commands.h"
#include "DaemonClient.h"
#include "Output.h"

namespace tarn::cli {
namespace {

// A missing or non-integer field gives 0, and so does 4294967297, which a bare cast would wrap to
// 1.
std::int32_t integerField(const DaemonConnection::JSONDictionary& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->second.is_number_integer()) return 0;
  const auto value = it->second.get<std::int64_t>();
  return value < std::numeric_limits<std::int32_t>::min() ||
                 value > std::numeric_limits<std::int32_t>::max()
             ? 0
             : static_cast<std::int32_t>(value);
}

std::string pathField(const DaemonConnection::JSONDictionary& record) {
  const auto it = record.find("path");
  if (it == record.end() || !it->second.is_string()) return "<unknown>";
  // A path may hold control bytes, which would otherwise reach the terminal.
  return sanitizeForTerminal(it->second.get<std::string>());
}

}  // namespace

void addQueryCommand(CLI::App& root) {
  auto sessionId = std::make_shared<std::string>();
  auto* command = root.add_subcommand("query", "Query tracked processes for a session");
  command->add_option("sessionId", *sessionId, "Session ID to query")->required();
  command->callback([sessionId] {
    requireUTF8("sessionId", *sessionId);
    auto client = DaemonClient::create();
    client->connectToDaemon();
    const auto tracked = client->getTrackedProcesses(*sessionId);
    client->disconnect();
    if (!tracked) {
      printError("No data returned (session may not exist)");
      // This call must not return: the code below dereferences tracked.
      exitWithStatus(1);
    }
    // The report is the command's result, so it goes to standard output.
    const std::string shownId = sanitizeForTerminal(*sessionId);
    // An empty list is a valid answer and ends with 0, unlike no data at all, which ends with 1
    // above.
    if (tracked->empty()) {
      std::cout << "No tracked processes for session: " << shownId << std::endl;
      exitWithStatus(0);
    }
    std::cout << "Tracked processes for session " << shownId << ":\n";
    for (const auto& record : *tracked) {
      std::cout << fmt::format("  PID: {}, PPID: {}, Path: {}\n", integerField(record, "pid"),
                               integerField(record, "ppid"), pathField(record));
    }
    std::cout.flush();
    exitWithStatus(0);
  });
}

}  // namespace tarn::cli
