#include "es/linux/calls/ExecImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "es/linux/UniqueFd.h"

namespace tarn::platform::calls {
namespace {

using namespace std::string_literals;

// First bytes of a file, and the interpreter and argument the kernel takes from them (no
// interpreter: not run as a script).
TEST(ExecImageTest, ScriptLinesAreReadAsTheKernelReadsThem) {
  const std::string longName = "/" + std::string(300, 'x');
  const std::string fits = "#!/bin/sh " + std::string(300, 'y');
  struct Case {
    std::string head;
    std::optional<std::string> interpreter;
    std::optional<std::string> argument;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho", "/bin/sh", std::nullopt},
      {"#! /bin/sh\n", "/bin/sh", std::nullopt},
      {"#!\t/bin/sh  -e -u \n", "/bin/sh", "-e -u"},
      {"#!/usr/bin/env python3\n", "/usr/bin/env", "python3"},
      {"#!/bin/sh   \n", "/bin/sh", std::nullopt},
      {"#!/bin/sh", "/bin/sh", std::nullopt},  // a file that ends with its name
      {"#!/bin/sh\0 -x\n"s, "/bin/sh", std::nullopt},
      {"#!relative -x\n", "relative", "-x"},
      {"#!\n", std::nullopt, std::nullopt},
      {"#!   \t\n", std::nullopt, std::nullopt},
      {"#/bin/sh\n", std::nullopt, std::nullopt},
      {"\x7f"
       "ELF",
       std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // No line end within the bytes read: a name cut short is not run, an argument may be.
      {"#!" + longName, std::nullopt, std::nullopt},
      {fits.substr(0, kScriptHeadSize), "/bin/sh", std::string(kScriptHeadSize - 11, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    const auto line = scriptLine(c.head.substr(0, kScriptHeadSize));
    ASSERT_EQ(line.has_value(), c.interpreter.has_value());
    if (!line) continue;
    EXPECT_EQ(line->interpreter, *c.interpreter);
    EXPECT_EQ(line->argument, c.argument);
  }
}

TEST(ExecImageTest, TheArgumentsAProgramStartsWith) {
  const ScriptLine sh{"/bin/sh", std::nullopt};
  const ScriptLine env{"/usr/bin/env", "python3"};
  EXPECT_EQ(interpreterArguments(sh, "./s.sh", {"s.sh", "a", "b"}),
            (std::vector<std::string>{"/bin/sh", "./s.sh", "a", "b"}));
  EXPECT_EQ(interpreterArguments(env, "/dev/fd/3/s.py", {""}),
            (std::vector<std::string>{"/usr/bin/env", "python3", "/dev/fd/3/s.py"}));
  EXPECT_EQ(startedArguments({}), (std::vector<std::string>{""}));
  EXPECT_EQ(commandLine({"a", "", "bc"}), "a\0\0bc\0"s);

  EXPECT_EQ(execFilename(AT_FDCWD, "s.sh"), "s.sh");
  EXPECT_EQ(execFilename(5, "/abs/s.sh"), "/abs/s.sh");
  EXPECT_EQ(execFilename(5, "s.sh"), "/dev/fd/5/s.sh");
  EXPECT_EQ(execFilename(5, ""), "/dev/fd/5");
}

// Real files of this machine: the dynamic loader loads programs; programs, static or dynamic, and
// scripts do not.
TEST(ExecImageTest, TheDynamicLoaderIsKnownByWhatItIs) {
  struct Case {
    const char* path;
    bool loads;
  };
  for (const Case& c : {Case{"/lib64/ld-linux-x86-64.so.2", true}, Case{"/usr/bin/true", false},
                        Case{"/sbin/ldconfig", false}, Case{"/usr/bin/ldd", false}}) {
    SCOPED_TRACE(c.path);
    const UniqueFd fd(open(c.path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      std::printf("[ skipped  ] %s: not on this machine\n", c.path);
      continue;
    }
    EXPECT_EQ(loadsPrograms(fd.get()), c.loads);
    // The same from the head already read, whether it holds all the headers or only some.
    for (std::size_t size : {kImageHeadSize, std::size_t{64}, std::size_t{100}}) {
      std::string head(size, '\0');
      head.resize(
          static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd.get(), head.data(), size, 0))));
      EXPECT_EQ(loadsPrograms(fd.get(), head), c.loads) << size << " bytes read before";
    }
  }
  EXPECT_FALSE(loadsPrograms(-1));

  EXPECT_TRUE(loaderRunsAProgram({"ld.so", "/usr/bin/true"}));
  EXPECT_TRUE(loaderRunsAProgram({"ld.so", "--list", "/usr/bin/true"}));
  EXPECT_TRUE(loaderRunsAProgram({"ld.so", "--version", "--no-such-option"}));
  EXPECT_FALSE(loaderRunsAProgram({"ld.so", "--version"}));
  EXPECT_FALSE(loaderRunsAProgram({"ld.so"}));
}

}  // namespace
}  // namespace tarn::platform::calls
