// Strings read together from a process's memory come out as read one by one, faults included.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "es/linux/ProcessMemory.h"

namespace tarn::platform::testing {
namespace {

// Two pages: the first readable, the second not, so a string may run into a fault.
class Pages {
 public:
  Pages() {
    base_ = static_cast<char*>(
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + kPage, kPage, PROT_NONE);
  }
  ~Pages() { munmap(base_, 2 * kPage); }
  // Places text (with its NUL unless `terminated` is false) to end `fromEnd` bytes before the
  // unreadable page.
  std::uint64_t place(const std::string& text, std::size_t fromEnd, bool terminated = true) {
    const std::size_t size = text.size() + (terminated ? 1 : 0);
    char* at = base_ + kPage - fromEnd - size;
    std::memcpy(at, text.c_str(), size);
    return reinterpret_cast<std::uint64_t>(at);
  }
  static constexpr std::size_t kPage = 4096;

 private:
  char* base_;
};

TEST(ProcessMemoryTest, StringsReadTogetherMatchStringsReadAlone) {
  const ProcessMemory memory(getpid());
  Pages pages;
  std::vector<std::string> keep;  // strings in this process's own heap
  for (int i = 0; i < 150; ++i) keep.push_back("argument-" + std::to_string(i));
  keep.push_back(std::string(1000, 'x'));  // longer than one element's head
  keep.push_back("");
  struct Row {
    const char* name;
    std::vector<std::uint64_t> addresses;
    std::size_t max;
  };
  std::vector<std::uint64_t> many;
  for (const auto& s : keep) many.push_back(reinterpret_cast<std::uint64_t>(s.c_str()));
  const std::uint64_t atPageEnd = pages.place("ends-at-the-page-end", 0);
  const std::uint64_t runsIntoFault = pages.place("no-terminator", 0, false);
  std::vector<std::uint64_t> faultInMiddle = {many[0], runsIntoFault, many[1]};
  const std::vector<Row> rows = {
      {"more strings than one call takes, a long one and an empty one", many, 1 << 17},
      {"a string that ends where the readable memory ends", {many[3], atPageEnd, many[4]}, 4096},
      {"a string that runs into unreadable memory", faultInMiddle, 4096},
      {"a null pointer", {many[0], 0, many[1]}, 4096},
      {"a string longer than allowed", {many[0], many[150]}, 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> alone;
    int aloneError = 0;
    for (auto address : row.addresses) {
      auto s = memory.readString(address, row.max);
      if (!s) {
        aloneError = s.error();
        break;
      }
      alone.push_back(*s);
    }
    auto together = memory.readStrings(row.addresses, row.max);
    if (aloneError != 0) {
      ASSERT_FALSE(together);
      EXPECT_EQ(together.error(), aloneError);
    } else {
      ASSERT_TRUE(together) << std::strerror(together.error());
      EXPECT_EQ(*together, alone);
    }
  }
}

}  // namespace
}  // namespace tarn::platform::testing
