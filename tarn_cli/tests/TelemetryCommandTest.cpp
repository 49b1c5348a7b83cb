/*
 * Checks which words the telemetry command line accepts as an action, by parsing them with CLI11
 * and no other part of the program.
 */
#include "TelemetryCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::cli {
namespace {

TelemetryCommand parsed(std::vector<std::string> args) {
  CLI::App command;
  TelemetryCommand values;
  TelemetryCommand::declare(command, values);
  // CLI11 takes a vector of arguments last word first, so {"enable", "disable"} is passed as
  // {"disable", "enable"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  command.parse(reversed);
  return values;
}

TEST(TelemetryCommandTest, OnlyEnableAndDisableAreActions) {
  EXPECT_EQ(parsed({}).action, std::nullopt);
  EXPECT_EQ(parsed({"enable"}).action, TelemetryAction::enable);
  EXPECT_EQ(parsed({"disable"}).action, TelemetryAction::disable);
  // Matching is exact and case-sensitive, and an empty word counts as a wrong action, not as a
  // missing one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"on"}, {"off"}, {"ENABLE"}, {"enabled"}, {""}, {"enable", "disable"}, {"--enable"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THROW(parsed(args), CLI::ParseError);
  }
}

}  // namespace
}  // namespace tarn::cli
