/*
 * Checks how directory descriptors are kept between the calls of a listing, keyed by process and
 * descriptor number. Each test holds some, then uses take to see which are left; a successful take
 * also removes the entry. Entries can also go through a later holder of the pid, forget, an idle
 * sweep or the limit per process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "es/linux/ListingMarks.h"

namespace tarn::platform {
namespace {

UniqueFd directory() { return UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

constexpr ListingMarks::Process kFirst{100, 5000};
constexpr ListingMarks::Process kLaterHolder{100, 9000};  // the same pid, started later

TEST(ListingMarksTest, AHeldListingGoesOnlyToTheProcessAndDescriptorThatLeftIt) {
  ListingMarks marks;
  marks.hold(kFirst, 3, directory());
  EXPECT_FALSE(marks.take(kFirst, 4)) << "another descriptor";
  EXPECT_FALSE(marks.take({101, 5000}, 3)) << "another process";
  EXPECT_TRUE(marks.take(kFirst, 3));
  EXPECT_FALSE(marks.take(kFirst, 3)) << "taken: the call that took it leaves it again or ends it";

  marks.hold(kFirst, 3, directory());
  EXPECT_FALSE(marks.take(kLaterHolder, 3)) << "a later holder of the pid";
  EXPECT_FALSE(marks.take(kFirst, 3)) << "and the earlier holder's is gone with it";

  marks.hold(kFirst, 3, directory());
  marks.hold(kFirst, 5, directory());
  // Uses descriptor 4, which the earlier holder never had, so its 5 is lost to the new start time
  // and not to an overwrite.
  marks.hold(kLaterHolder, 4, directory());
  EXPECT_FALSE(marks.take(kFirst, 5)) << "a later holder's listing ends the earlier holder's";
  EXPECT_TRUE(marks.take(kLaterHolder, 4));

  marks.hold(kFirst, 3, directory());
  marks.forget(kFirst.pid);
  EXPECT_FALSE(marks.take(kFirst, 3)) << "the process ended";
}

// A process may close its descriptor half-way through a listing, and the daemon's copy would
// otherwise keep the file system busy for as long as the process lives.
TEST(ListingMarksTest, AListingLeftUnusedIsLetGo) {
  using namespace std::chrono_literals;
  ListingMarks marks;
  const auto t0 = ListingMarks::Clock::now();
  marks.hold(kFirst, 3, directory(), t0);
  marks.hold(kFirst, 4, directory(), t0 + 3s);
  // Descriptor 3 is now idle for kIdle plus 2 s and goes; descriptor 4, held 3 s later, is 1 s
  // short of kIdle and stays.
  marks.sweep(t0 + ListingMarks::kIdle + 2s);
  EXPECT_FALSE(marks.take(kFirst, 3)) << "left unused";
  EXPECT_TRUE(marks.take(kFirst, 4)) << "used since";
  marks.hold(kFirst, 5, directory(), t0);
  // Only 500 ms after the last sweep, so this one does nothing, although descriptor 5 is past
  // kIdle by 2.5 s.
  marks.sweep(t0 + ListingMarks::kIdle + 2500ms);
  EXPECT_TRUE(marks.take(kFirst, 5)) << "looked at once a second at most";
}

TEST(ListingMarksTest, TheOldestListingGoesPastTheLimit) {
  ListingMarks marks;
  const int limit = static_cast<int>(ListingMarks::kPerProcess);
  // Holds one more than the limit: with a limit of 4, descriptors 0 to 4 are held and 0, the
  // oldest, is dropped.
  for (int fd = 0; fd <= limit; ++fd) marks.hold(kFirst, fd, directory());
  EXPECT_FALSE(marks.take(kFirst, 0));
  for (int fd = 1; fd <= limit; ++fd) EXPECT_TRUE(marks.take(kFirst, fd)) << fd;
}

}  // namespace
}  // namespace tarn::platform
