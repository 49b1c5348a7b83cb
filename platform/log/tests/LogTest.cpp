#include "log/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarn::platform {
namespace {

TEST(Log, CapturingSinkKeepsSubsystemCategoryAndLevel) {
  auto capture = std::make_shared<CapturingSink>();
  setLogSink(capture);
  Logger logger("xyz.quorlin.tarn.policy", "core");
  logger.info("Tarn policy engine tracing initialized");
  logger.error("broken");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "xyz.quorlin.tarn.policy");
  EXPECT_EQ(records[0].category, "core");
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].message, "Tarn policy engine tracing initialized");
  EXPECT_TRUE(capture->contains("xyz.quorlin.tarn.policy", "broken"));
  setLogSink(nullptr);  // back to the default destination
  EXPECT_NE(logSink(), capture);
}

// A value logged whole (a path of megabytes from a caller) is cut to a few KiB, on a character
// boundary, saying how much was left out.
TEST(Log, RecordsKeepAFewKiBOfTheirMessage) {
  auto capture = std::make_shared<CapturingSink>();
  setLogSink(capture);
  Logger logger("xyz.quorlin.tarn.daemon", "service");
  const std::string huge = "path=" + std::string(16 * 1024 * 1024, 'p');
  const std::string accented = std::string(kMaxLogMessageBytes - 1, 'a') + "é" + "tail";
  logger.error(huge);
  logger.error(accented);
  logger.error("short");
  const auto records = capture->records();
  setLogSink(nullptr);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_LT(records[0].message.size(), kMaxLogMessageBytes + 64);
  EXPECT_TRUE(records[0].message.starts_with("path=ppp"));
  EXPECT_TRUE(records[0].message.ends_with(
      "… (" + std::to_string(huge.size() - kMaxLogMessageBytes) + " more bytes)"))
      << records[0].message.substr(kMaxLogMessageBytes - 10);
  // The two bytes of "é" stay together: cut before it.
  EXPECT_EQ(records[1].message, std::string(kMaxLogMessageBytes - 1, 'a') + "… (6 more bytes)");
  EXPECT_EQ(records[2].message, "short");
}

// A sink that keeps what the system's destinations keep.
class InfoSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override { kept.push_back(record.message); }
  LogLevel minimumLevel() const noexcept override { return LogLevel::Info; }
  std::vector<std::string> kept;
};

// Counts how often it is formatted.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace tarn::platform

template <>
struct fmt::formatter<tarn::platform::Expensive> : fmt::formatter<std::string_view> {
  auto format(const tarn::platform::Expensive& e, fmt::format_context& ctx) const {
    ++*e.formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace tarn::platform {
namespace {

TEST(Log, LinesBelowTheSinksLevelAreDroppedBeforeFormatting) {
  auto sink = std::make_shared<InfoSink>();
  setLogSink(sink);
  Logger logger("xyz.quorlin.tarn-daemon", "daemon");
  int formatted = 0;
  EXPECT_FALSE(logEnabled(LogLevel::Debug));
  EXPECT_TRUE(logEnabled(LogLevel::Info));
  logger.debug("evaluate: {}", Expensive{&formatted});
  logger.debug("plain debug");
  logger.info("kept");
  logger.error("kept too");
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(sink->kept, (std::vector<std::string>{"kept", "kept too"}));

  // A sink that keeps everything gets the formatted line.
  auto capture = std::make_shared<CapturingSink>();
  setLogSink(capture);
  logger.debug("evaluate: {} pid={}", Expensive{&formatted}, 42);
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(capture->contains("xyz.quorlin.tarn-daemon", "evaluate: expensive pid=42"));
  setLogSink(nullptr);
}

TEST(Log, TheSystemDestinationsKeepInfoAndAbove) {
  // The suite runs without TARN_LOG_LEVEL.
  if (std::getenv("TARN_LOG_LEVEL") != nullptr) GTEST_SKIP() << "TARN_LOG_LEVEL is set";
  EXPECT_EQ(configuredLogLevel(), LogLevel::Info);
  EXPECT_EQ(StderrSink().minimumLevel(), LogLevel::Info);
  EXPECT_EQ(SyslogSink().minimumLevel(), LogLevel::Info);
  EXPECT_EQ(CapturingSink().minimumLevel(), LogLevel::Debug);
}

}  // namespace
}  // namespace tarn::platform
