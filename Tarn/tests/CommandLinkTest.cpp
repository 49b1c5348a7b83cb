/*
 * Checks two sides of the command link: the app's check, which classifies what is at the link's
 * place, and the privileged step that creates the link. Both work on the same paths inside a
 * temporary directory, so the real system is not touched. Each table entry first rebuilds the
 * place from nothing, and after linking, the check is used to confirm the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CommandLinkCheck.h"
#include "XPCTestSupport.h"
#include "registration/CommandLink.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

class CommandLinkTest : public ::testing::Test {
 protected:
  // Creates the program but not the bin directory, so that each case can decide whether the
  // directory exists.
  void SetUp() override {
    std::ofstream(program) << "#!/bin/sh\n";
    paths = {(fs::path(dir.path()) / "bin" / "tarn").string(), program,
             (fs::path(dir.path()) / "bin").string()};
  }
  CLISymlinkStatus check() const { return checkCLISymlink(paths); }

  platform::testing::RuntimeDirectory dir;  // a fresh temporary directory
  // Built from dir, so it must be declared after it.
  std::string program = dir.path() + "/tarn-program";
  platform::CommandLinkPaths paths;
};

TEST_F(CommandLinkTest, WhatIsAtTheLinksPlace) {
  // The relative link leads to the same program and still counts as wrongTarget, so the check goes
  // by the link's stored target and not by the file it reaches. A dangling link counts as missing.
  struct Case {
    const char* name;
    std::function<void()> make;
    CLISymlinkStatus expected;
  } cases[] = {
      {"nothing, not even the directory", [] {}, CLISymlinkStatus::missing},
      {"the right link", [&] { fs::create_symlink(program, paths.linkPath); },
       CLISymlinkStatus::ok},
      {"a link elsewhere", [&] { fs::create_symlink("/bin/sh", paths.linkPath); },
       CLISymlinkStatus::wrongTarget},
      {"a relative link to the same program",
       [&] { fs::create_symlink("../tarn-program", paths.linkPath); },
       CLISymlinkStatus::wrongTarget},
      {"a dangling link", [&] { fs::create_symlink(dir.path() + "/gone", paths.linkPath); },
       CLISymlinkStatus::missing},
      {"a regular file", [&] { std::ofstream(paths.linkPath) << "x"; },
       CLISymlinkStatus::notASymlink},
      {"a directory", [&] { fs::create_directory(paths.linkPath); }, CLISymlinkStatus::notASymlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.directory);
    // The case's name decides: the one beginning with "nothing" runs without the directory, and
    // the others need it for their own file or link.
    if (std::string(c.name).rfind("nothing", 0) != 0) fs::create_directories(paths.directory);
    c.make();
    EXPECT_EQ(check(), c.expected);
  }
}

// Linking creates a missing directory itself and replaces links and regular files. A directory at
// the link's place is the one case here that fails.
TEST_F(CommandLinkTest, LinkingReplacesAnythingButADirectory) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool linked;
  } cases[] = {
      {"no directory yet", [] {}, true},
      {"a correct link, made anew", [&] { fs::create_symlink(program, paths.linkPath); }, true},
      {"a wrong link", [&] { fs::create_symlink("/bin/sh", paths.linkPath); }, true},
      {"a dangling link", [&] { fs::create_symlink(dir.path() + "/gone", paths.linkPath); }, true},
      {"a regular file", [&] { std::ofstream(paths.linkPath) << "x"; }, true},
      {"a directory", [&] { fs::create_directory(paths.linkPath); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.directory);
    if (std::string(c.name).rfind("no directory", 0) != 0) fs::create_directories(paths.directory);
    c.make();
    const auto linked = platform::privileged::linkCommand(paths);
    EXPECT_EQ(linked.has_value(), c.linked);
    if (c.linked) {
      EXPECT_EQ(check(), CLISymlinkStatus::ok);
    } else {
      EXPECT_EQ(linked.error(), paths.linkPath + " is a directory");
      EXPECT_TRUE(fs::is_directory(paths.linkPath));  // reported, never removed
      EXPECT_EQ(check(), CLISymlinkStatus::notASymlink);
    }
  }
}

}  // namespace
}  // namespace tarn::app
