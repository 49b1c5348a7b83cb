#include <gtest/gtest.h>

#include "es/linux/CallContext.h"

namespace tarn::platform {
namespace {

using FileId = ExecApprovals::FileId;

FileId file(ino_t ino) { return FileId{1, ino, "/bin/f" + std::to_string(ino)}; }

// Approvals, then the files that the notices find running: the path each notice is verified
// with, or "" where the process is to be killed.
struct Case {
  const char* name;
  std::vector<std::vector<ino_t>> approvals;
  std::vector<ino_t> running;
  std::vector<std::string> verified;
};

TEST(ExecApprovalsTest, EachNoticeIsVerifiedAgainstTheApprovalsOfItsProcess) {
  const Case cases[] = {
      {"one exec", {{7}}, {7}, {"/bin/f7"}},
      {"another file ran", {{7}}, {8}, {""}},
      {"a script runs its interpreter", {{7, 9}}, {9}, {"/bin/f9"}},
      {"notices in step", {{7}, {8}}, {7, 8}, {"/bin/f7", "/bin/f8"}},
      {"second exec before the first notice", {{7}, {8}}, {8, 8}, {"/bin/f8", "/bin/f8"}},
      {"an approved exec the kernel failed", {{7}, {8}}, {8}, {"/bin/f8"}},
      // Nothing is owed once every approval has had its notice.
      {"the running file again without an approval", {{7}}, {7, 7}, {"/bin/f7", ""}},
      {"owed notices end", {{7}, {8}}, {8, 8, 8}, {"/bin/f8", "/bin/f8", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecApprovals approvals;
    for (const auto& exec : c.approvals) {
      std::vector<FileId> files;
      for (ino_t ino : exec) files.push_back(file(ino));
      approvals.approve(42, files);
    }
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      auto path = approvals.verify(42, 1, c.running[i]);
      EXPECT_EQ(path.value_or(""), c.verified[i]) << "notice " << i;
    }
    EXPECT_FALSE(approvals.verify(43, 1, c.running.front())) << "another process";
  }
}

}  // namespace
}  // namespace tarn::platform
