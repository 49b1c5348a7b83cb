// The management app as the agent starts it for a notification: the installation's own program,
// given the prompt's URL as its one argument, with no desktop URL handler in between.

#include "app/ManagementAppOpener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "TempDir.h"
#include "log/Log.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// The text of `file` once it exists, within 20 s; empty when it never does.
std::string awaited(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

TEST(ManagementAppOpenerIntegrationTest, TheAppIsStartedWithThePromptsURLOrWithNothing) {
  cli::testing::TempDir dir;
  // In the app's place, a program that writes the number of its arguments and each of them, one
  // a line, once it has them all.
  const fs::path app = dir.write(
      "Tarn",
      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  fs::permissions(app, fs::perms::owner_all);
  const fs::path args = app.string() + ".args";
  ManagementAppOpener opener(app.string());
  const std::string url = "tarn://prompt/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  struct Case {
    const char* what;
    std::function<void()> open;
    std::string started;
  } cases[] = {
      {"a prompt", [&] { opener.openURL(url); }, "1\n" + url + "\n"},
      {"words a shell would split", [&] { opener.openURL("tarn://prompt/a b;$(id)"); },
       "1\ntarn://prompt/a b;$(id)\n"},
      {"the app as it is", [&] { opener.openApp(); }, "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(args);
    c.open();
    EXPECT_EQ(awaited(args), c.started);
  }
}

TEST(ManagementAppOpenerIntegrationTest, AnAppThatCannotStartIsLogged) {
  auto log = std::make_shared<platform::CapturingSink>();
  platform::setLogSink(log);
  cli::testing::TempDir dir;
  ManagementAppOpener((dir / "Tarn").string()).openApp();
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn.agent",
                            "Cannot start the management app " + (dir / "Tarn").string()));
  platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace tarn::agent
