/*
 * Tests the path from a denial to a notification: repeats are suppressed, denials close together
 * are gathered into batches, and titles, bodies and summaries are worded. The timing tests share
 * one pattern: a ManualClock drives a TimerQueue, and advance() moves the clock and then drains
 * the queue, so results can be checked without real waiting. One batcher test uses a real clock
 * and waits on a condition variable. The formatter tests need no state and compare exact strings.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "TarnShared/NotificationBatcher.h"
#include "TarnShared/NotificationDeduplicator.h"
#include "TarnShared/NotificationFormatter.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
namespace F = NotificationFormatter;

// Holds the four arguments of one onBatchReady call. sessionIds runs parallel to denials, one
// entry for each.
struct Batch {
  std::vector<Denial> denials;
  std::string sessionId;
  std::string policyPath;
  std::vector<std::string> sessionIds;
};

// A batcher on a queue whose clock only the test moves.
class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batcher_->onBatchReady = [this](std::vector<Denial> d, std::string s, std::string p,
                                    std::vector<std::string> ids) {
      std::lock_guard lock(mutex_);
      batches_.push_back(Batch{std::move(d), std::move(s), std::move(p), std::move(ids)});
    };
  }
  // The clock moves first, since draining is what lets timers that have come due run. Tests read
  // their results directly after this returns.
  void advance(SteadyClock::Duration d) {
    clock_->advance(d);
    queue_->drain();
  }
  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<Batch> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  // Declaration order matters: the queue is built from the clock and the batcher from the queue.
  // The batcher's 0.5 is in seconds, which gives the 500 ms the tests count with.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>("test", clock_);
  std::shared_ptr<NotificationBatcher> batcher_ =
      std::make_shared<NotificationBatcher>(0.5, queue_);
  std::mutex mutex_;
  std::vector<Batch> batches_;
};

const Denial kFile = FileDenial{"/etc/hosts", "read", "curl"};
// Has no process name, so the formatter tests expect the word "process" in its place.
const Denial kExec = ExecDenial{"/bin/rm", {"rm"}, std::nullopt};

// The denials arrive at 0, 300 and 600 ms. Each restarts the 500 ms wait, so the batch is due at
// 1100 ms: nothing at 1099 ms, one batch a millisecond later.
TEST_F(BatcherTest, DenialsInQuickSuccessionBecomeOneBatch) {
  batcher_->addDenial(kFile, "S1", "/p");
  advance(300ms);
  batcher_->addDenial(kExec, "S2", "/p");
  advance(300ms);
  batcher_->addDenial(kFile, "S3", "/p");
  advance(499ms);
  EXPECT_TRUE(batches().empty());  // each denial postponed the hand-over
  advance(1ms);
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].denials, (std::vector<Denial>{kFile, kExec, kFile}));
  // The batch as a whole carries the session of its latest denial.
  EXPECT_EQ(got[0].sessionId, "S3");
  EXPECT_EQ(got[0].policyPath, "/p");
  // Each denial keeps its own session: an action on the batch acts in each one's session.
  EXPECT_EQ(got[0].sessionIds, (std::vector<std::string>{"S1", "S2", "S3"}));
  // A batch that was handed over leaves nothing behind that could fire again.
  advance(10s);
  EXPECT_EQ(batches().size(), 1u);
}

// Both paths come due at the same moment. Which batch arrives first is left open, so the test
// compares the two paths only with each other.
TEST_F(BatcherTest, PolicyPathsAreBatchedApart) {
  batcher_->addDenial(kFile, "S", "/a");
  batcher_->addDenial(kFile, "S", "/b");
  advance(500ms);
  auto got = batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].policyPath, got[1].policyPath);
}

TEST_F(BatcherTest, WithoutAReceiverABatchIsDropped) {
  // No receiver is set when the batch comes due at 500 ms. The one installed at 1 s gets nothing,
  // which shows that the batch was dropped and not kept for later.
  batcher_->onBatchReady = nullptr;
  batcher_->addDenial(kFile, "S", "/a");
  advance(1s);
  batcher_->onBatchReady = [this](std::vector<Denial> d, std::string s, std::string p,
                                  std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    batches_.push_back(Batch{std::move(d), std::move(s), std::move(p), std::move(ids)});
  };
  advance(1s);
  EXPECT_TRUE(batches().empty());
}

TEST_F(BatcherTest, ABatcherThatIsGoneHandsNothingOver) {
  batcher_->addDenial(kFile, "S", "/a");
  // The queue lives on with the timer still pending. That timer must neither keep the batcher
  // alive nor deliver its batch.
  batcher_.reset();
  advance(1s);
  EXPECT_TRUE(batches().empty());
}

TEST(NotificationBatcher, RunsOnARealClockToo) {
  auto batcher = std::make_shared<NotificationBatcher>(0.05);
  std::mutex m;
  std::condition_variable cv;
  std::vector<Denial> got;
  batcher->onBatchReady = [&](std::vector<Denial> d, std::string, std::string,
                              std::vector<std::string>) {
    std::lock_guard lock(m);
    got = std::move(d);
    cv.notify_all();
  };
  batcher->addDenial(kFile, "S", "/p");
  std::unique_lock lock(m);
  // Five seconds is an upper limit, not the expected wait of about 50 ms. The predicate also
  // covers a batch that arrives before the wait begins, when the notification itself would be
  // missed.
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  EXPECT_EQ(got.size(), 1u);
}

class DeduplicatorTest : public ::testing::Test {
 protected:
  void advance(SteadyClock::Duration d) {
    clock_->advance(d);
    queue_->drain();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>("test", clock_);
  // The window is 5 seconds, again on a clock that moves only through advance().
  std::shared_ptr<NotificationDeduplicator> dedup_ =
      std::make_shared<NotificationDeduplicator>(5.0, queue_);
};

// The suppressed repeat at 3 s does not extend the window. Counted from there, the denial at 6 s
// would be 3 s old and still suppressed; counted from 0 s it is past the 5 s window. It then
// starts a new window, so 8 s is only 2 s in.
TEST_F(DeduplicatorTest, ARepetitionWithinTheWindowIsSuppressedFromTheNotifiedOne) {
  EXPECT_TRUE(dedup_->shouldNotify(kFile, "/p"));  // 0 s
  advance(3s);
  EXPECT_FALSE(dedup_->shouldNotify(kFile, "/p"));  // 3 s
  advance(3s);
  EXPECT_TRUE(dedup_->shouldNotify(kFile, "/p"));  // 6 s: six since the notified one
  advance(2s);
  EXPECT_FALSE(dedup_->shouldNotify(kFile, "/p"));  // 8 s
}

// Process name and operation are not part of the key, so a write to a path that was just reported
// for a read is suppressed too.
TEST_F(DeduplicatorTest, TheKeyIsPolicyPathTypeAndTarget) {
  EXPECT_TRUE(dedup_->shouldNotify(FileDenial{"/x", "read", "a"}, "/p"));
  EXPECT_FALSE(dedup_->shouldNotify(FileDenial{"/x", "read", "b"}, "/p"));   // other process
  EXPECT_FALSE(dedup_->shouldNotify(FileDenial{"/x", "write", "a"}, "/p"));  // same target
  EXPECT_TRUE(dedup_->shouldNotify(FileDenial{"/x", "read", "a"}, "/q"));    // other policy
  EXPECT_TRUE(dedup_->shouldNotify(ExecDenial{"/x", {}, "a"}, "/p"));        // other type
  EXPECT_TRUE(dedup_->shouldNotify(FileDenial{"/y", "read", "a"}, "/p"));
}

// Purging runs every 10 s and removes entries at least 10 s old, twice the 5 s window.
// entryCount() counts what is stored, including entries whose window has already passed.
TEST_F(DeduplicatorTest, ThePurgeDropsEntriesTwoWindowsOld) {
  dedup_->startCleanupTimer();
  EXPECT_TRUE(dedup_->shouldNotify(kFile, "/p"));  // at 0 s
  advance(1s);
  EXPECT_TRUE(dedup_->shouldNotify(kExec, "/p"));  // at 1 s
  advance(9s);                                     // the tick at 10 s: 10 s old goes, 9 s old stays
  EXPECT_EQ(dedup_->entryCount(), 1u);
  advance(10s);  // at 20 s
  EXPECT_EQ(dedup_->entryCount(), 0u);

  dedup_->stopCleanupTimer();
  dedup_->stopCleanupTimer();  // nothing runs: nothing happens
  EXPECT_TRUE(dedup_->shouldNotify(kFile, "/p"));
  // Without the timer the entry stays stored, however old it gets.
  advance(60s);
  EXPECT_EQ(dedup_->entryCount(), 1u);

  dedup_->startCleanupTimer();
  dedup_->startCleanupTimer();  // replaces the first; one purge per tick
  // Starting the timer again also clears what piled up meanwhile: by this tick the entry is 70 s
  // old.
  advance(10s);
  EXPECT_EQ(dedup_->entryCount(), 0u);
}

TEST(NotificationDeduplicator, TicksAfterItIsGoneDoNothing) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = std::make_shared<TimerQueue>("test", clock);
  auto dedup = std::make_shared<NotificationDeduplicator>(5.0, queue);
  dedup->startCleanupTimer();
  // The timer is still scheduled, and 30 s makes it due with its owner gone. The test passes if
  // draining the queue then does no harm, so it has no expectation to check.
  dedup.reset();
  clock->advance(30s);
  queue->drain();
}

TEST(NotificationFormatter, Titles) {
  EXPECT_EQ(F::formatTitle(kFile), "Tarn: File Access Blocked");
  EXPECT_EQ(F::formatTitle(NetworkDenial{"h", 1, {}}), "Tarn: Network Access Blocked");
  EXPECT_EQ(F::formatTitle(kExec), "Tarn: Execution Blocked");
  EXPECT_EQ(F::formatTitle(SignalDenial{9, 1, {}}), "Tarn: Signal Blocked");
  EXPECT_EQ(F::formatTitle(IoDeviceDenial{"X", {}}), "Tarn: IOKit Device Blocked");
}

TEST(NotificationFormatter, Bodies) {
  // An empty process name is kept as it is, giving a body that starts with a space; only an absent
  // one becomes "process". Signal 15 is shown by name and 10 by number. A network denial with a
  // fourth value gets it appended after "at". The last path has 62 characters and is cut to its
  // final component.
  const std::pair<Denial, std::string> cases[] = {
      {kFile, "curl tried to read /etc/hosts"},
      {FileDenial{"/a", "write", std::string()}, " tried to write /a"},
      {NetworkDenial{"example.com", 443, "node"}, "node tried to connect to example.com:443"},
      {NetworkDenial{"localhost", 8000, "curl", "::1"},
       "curl tried to connect to localhost:8000 at ::1"},
      {kExec, "process tried to execute /bin/rm"},
      {SignalDenial{15, 123, std::nullopt}, "process tried to send SIGTERM to pid 123"},
      {SignalDenial{10, 5, "sh"}, "sh tried to send signal(10) to pid 5"},
      {IoDeviceDenial{"IOHIDLibUserClient", "zoom"}, "zoom tried to open IOHIDLibUserClient"},
      {FileDenial{"/Users/someone/projects/very/long/directory/structure/file.txt", "read", "x"},
       "x tried to read .../file.txt"},
  };
  for (const auto& [denial, body] : cases) EXPECT_EQ(F::formatBody(denial), body);
}

TEST(NotificationFormatter, Summaries) {
  EXPECT_EQ(F::formatSummaryBody({kFile, kFile, kFile, kExec}),
            "Blocked: 3 file operations, 1 execution");
  // The input order is mixed on purpose: the summary follows a fixed order of file, network,
  // execution, signal and device, and leaves out kinds with no denial.
  EXPECT_EQ(F::formatSummaryBody({IoDeviceDenial{"X", {}}, SignalDenial{1, 1, {}}, kExec,
                                  NetworkDenial{"h", 1, {}}, kFile}),
            "Blocked: 1 file operation, 1 network connection, 1 execution, 1 signal, 1 IOKit "
            "device");
  EXPECT_EQ(F::formatSummaryBody({NetworkDenial{"h", 1, {}}, NetworkDenial{"g", 2, {}}}),
            "Blocked: 2 network connections");
  EXPECT_EQ(F::formatSummaryBody({}), "Blocked: ");
}

// A path over the limit becomes ".../" plus its last component if that fits. Otherwise the middle
// is cut: with limit 40, 18 characters from the front, three dots and 19 from the end.
TEST(NotificationFormatter, TruncatePathCountsCharacters) {
  const std::string part36(36, 'b');
  const std::string part37(37, 'c');
  const std::string path62 = "/" + std::string(24, 'a') + "/" + part36;  // 62 characters
  ASSERT_EQ(path62.size(), 62u);
  // Four characters of prefix and 36 of name make exactly 40, the longest result of this form.
  // With 37 the total would be 41, so the next case falls back to the middle cut.
  EXPECT_EQ(F::truncatePath(path62, 40), ".../" + part36);
  const std::string path63 = "/" + std::string(24, 'a') + "/" + part37;
  EXPECT_EQ(F::truncatePath(path63, 40), path63.substr(0, 18) + "..." + path63.substr(63 - 19));
  EXPECT_EQ(F::truncatePath(path63, 40).size(), 40u);
  const std::string flat(41, 'z');
  EXPECT_EQ(F::truncatePath(flat, 40), std::string(18, 'z') + "..." + std::string(19, 'z'));
  const std::string slashes(45, '/');
  // Slashes alone leave no last component to show, so the middle is cut.
  EXPECT_EQ(F::truncatePath(slashes, 40), std::string(18, '/') + "..." + std::string(19, '/'));
  // A trailing slash is ignored when the last component is picked.
  EXPECT_EQ(F::truncatePath("/" + std::string(24, 'a') + "/" + part36 + "/", 40), ".../" + part36);
  EXPECT_EQ(F::truncatePath("/short", 40), "/short");
  EXPECT_EQ(F::truncatePath(std::string(40, 'q'), 40), std::string(40, 'q'));

  // "é" written as e + combining acute is one character of two code points (three bytes).
  const std::string e = "e\xCC\x81";
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += e;
  EXPECT_EQ(F::truncatePath(accented, 40), accented);  // 40 characters, 120 bytes
  // The 41st character brings the path over the limit. The cut must fall between whole characters,
  // so no accent is parted from its letter.
  accented += e;
  std::string head, tail;
  for (int i = 0; i < 18; ++i) head += e;
  for (int i = 0; i < 19; ++i) tail += e;
  EXPECT_EQ(F::truncatePath(accented, 40), head + "..." + tail);
}

}  // namespace
}  // namespace tarn
