#include <gtest/gtest.h>

#include "es/linux/CallContext.h"

namespace tarn::platform {
namespace {

using Image = ExecApprovals::Image;
using State = ExecApprovals::State;

// The image of file `ino` started with the arguments "a<ino>".
Image image(ino_t ino, const std::string& arguments = "") {
  return Image{{1, ino, "/bin/f" + std::to_string(ino)},
               arguments.empty() ? "a" + std::to_string(ino) + '\0' : arguments};
}

// Approvals, then the images that the checks find running: the path each check is verified
// with, or "" where the process is to be killed.
struct Case {
  const char* name;
  std::vector<ino_t> approvals;
  std::vector<ino_t> running;
  std::vector<std::string> verified;
};

TEST(ExecApprovalsTest, EachCheckIsVerifiedAgainstTheApprovalsOfItsProcess) {
  const Case cases[] = {
      {"one exec", {7}, {7}, {"/bin/f7"}},
      {"another file ran", {7}, {8}, {""}},
      {"notices in step", {7, 8}, {7, 8}, {"/bin/f7", "/bin/f8"}},
      {"second exec before the first notice", {7, 8}, {8, 8}, {"/bin/f8", "/bin/f8"}},
      {"an approved exec the kernel failed", {7, 8}, {8}, {"/bin/f8"}},
      // A notice read again (its exec was checked when reports were lost) while no exec awaits.
      {"the running file again without an approval", {7}, {7, 7}, {"/bin/f7", "/bin/f7"}},
      {"another file without an approval", {7}, {7, 8}, {"/bin/f7", ""}},
      // Nothing is owed once every approval has had its notice, and an exec awaits: the file
      // verified last is no longer what may run.
      {"owed notices end", {7, 8, 9}, {8, 8, 8}, {"/bin/f8", "/bin/f8", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecApprovals approvals;
    for (ino_t ino : c.approvals) approvals.approve(42, 42, image(ino));
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      const Image now = image(c.running[i]);
      auto path = approvals.verify(42, now.program.dev, now.program.ino, now.commandLine);
      EXPECT_EQ(path.value_or(""), c.verified[i]) << "check " << i;
    }
    EXPECT_FALSE(approvals.verify(43, 1, c.running.front(), image(c.running.front()).commandLine))
        << "another process";
  }
}

// The approved file started with other arguments than those judged is no match, and the process
// is refused from then on.
TEST(ExecApprovalsTest, TheArgumentsAreCheckedWithTheFile) {
  ExecApprovals approvals;
  approvals.approve(42, 42, image(7, std::string("prog\0ok\0", 8)));
  EXPECT_EQ(approvals.state(42), State::Awaiting);
  EXPECT_FALSE(approvals.verify(42, 1, 7, std::string("prog\0no\0", 8)));
  EXPECT_EQ(approvals.state(42), State::Refused);
}

// An exec thread that calls again with no exec reported had its exec fail: its approvals go, and
// those of other threads, still under way, stay.
TEST(ExecApprovalsTest, AThreadCallingAgainSettlesItsOwnExecs) {
  ExecApprovals approvals;
  EXPECT_EQ(approvals.state(42), State::Settled);
  approvals.approve(42, 50, image(7));
  approvals.approve(42, 51, image(8));
  EXPECT_TRUE(approvals.hasThread(42, 50));
  approvals.settle(42, 50);
  EXPECT_FALSE(approvals.hasThread(42, 50));
  EXPECT_EQ(approvals.state(42), State::Awaiting);
  EXPECT_FALSE(approvals.verify(42, 1, 7, image(7).commandLine)) << "a failed exec's image";
  approvals.forget(42);
  approvals.approve(42, 51, image(8));
  approvals.settle(42, 51);
  EXPECT_EQ(approvals.state(42), State::Settled);
}

}  // namespace
}  // namespace tarn::platform
