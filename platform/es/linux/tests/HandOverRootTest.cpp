// A descriptor handed to a waiting call arrives even when the thread that hands it over is asked
// to stop waiting meanwhile (a waiting open's watcher, a session's end): the kernel counts the
// call as answered from the start of a hand-over, and one cut short by a signal left the call
// returning 0 with nothing installed.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "es/linux/NotifyListener.h"
#include "es/linux/SessionWorkers.h"
#include "es/linux/UniqueFd.h"
#include "es/linux/WaitingOpens.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

// How long the process is kept off its processor once the hand-over starts: several rounds of
// the waiting opens' watcher (50 ms), many of a stopping session's interrupts (2 ms).
constexpr auto kHeld = 300ms;

struct Result {
  int fd = -1;             // what the open returned
  bool isTheFifo = false;  // the descriptor it names is the FIFO's
};

// A child on processor `cpu` whose openat calls wait for this process's answer. It opens `fifo`
// for reading and reports what it got.
class WaitingChild {
 public:
  WaitingChild(const std::string& fifo, int cpu) {
    int toParent[2];
    if (pipe2(toParent, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toParent[0]);
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      const int listener = static_cast<int>(syscall(
          SYS_seccomp, SECCOMP_SET_MODE_FILTER,
          SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog));
      if (write(toParent[1], &listener, sizeof listener) != sizeof listener) _exit(1);
      Result r;
      r.fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat got {
      }, want{};
      r.isTheFifo = r.fd >= 0 && fstat(r.fd, &got) == 0 && stat(fifo.c_str(), &want) == 0 &&
                    got.st_dev == want.st_dev && got.st_ino == want.st_ino;
      if (write(toParent[1], &r, sizeof r) != sizeof r) _exit(1);
      _exit(0);
    }
    close(toParent[1]);
    report_ = UniqueFd(toParent[0]);
    int number = -1;
    if (pid_ < 0 || read(report_.get(), &number, sizeof number) != sizeof number || number < 0) {
      return;
    }
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd)
      listener_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
  }
  ~WaitingChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  UniqueFd takeListener() { return std::move(listener_); }

  Result result() {
    Result r;
    if (read(report_.get(), &r, sizeof r) != sizeof r) r.fd = -2;
    return r;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  UniqueFd listener_;
};

// A real-time thread that holds processor `cpu` for `time`, so that a process woken there does
// not run before it ends; start() returns once it holds it.
class ProcessorHold {
 public:
  explicit ProcessorHold(int cpu) : cpu_(cpu) {}
  ~ProcessorHold() {
    if (thread_.joinable()) thread_.join();
  }

  bool start(std::chrono::milliseconds time) {
    thread_ = std::thread([this, time] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      sched_param rt{1};
      const bool ok = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 &&
                      pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
      state_ = ok ? 1 : 2;
      state_.notify_all();
      if (!ok) return;
      const auto end = std::chrono::steady_clock::now() + time;
      while (std::chrono::steady_clock::now() < end) {
      }
    });
    state_.wait(0);
    return state_ == 1;
  }

 private:
  int cpu_;
  std::atomic<int> state_{0};  // 1 holds, 2 could not
  std::thread thread_;
};

class HandOverRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    if (CPU_COUNT(&own) < 2) GTEST_SKIP() << "needs two processors";
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &own)) {
        held_ = c;
        break;
      }
    }
    // This test's threads (and those they start) stay off the held processor.
    saved_ = own;
    cpu_set_t rest = own;
    CPU_CLR(held_, &rest);
    ASSERT_EQ(sched_setaffinity(0, sizeof rest, &rest), 0);
    char name[] = "/tmp/tarn-handover-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    sched_setaffinity(0, sizeof saved_, &saved_);
    unlink(fifo_.c_str());
    rmdir(dir_.c_str());
  }

  int held_ = -1;
  cpu_set_t saved_{};
  std::string dir_;
  std::string fifo_;
};

// The waiting opens' watcher finds the call no longer waiting as soon as the hand-over starts.
TEST_F(HandOverRootTest, AWaitingOpenHandsItsFileOverWhileItsWatcherLooks) {
  WaitingChild child(fifo_, held_);
  const NotifyListener listener(child.takeListener());
  ASSERT_GE(listener.fd(), 0);
  const auto notif = listener.receive();
  ASSERT_TRUE(notif.has_value());
  ProcessorHold hold(held_);
  std::atomic<bool> holding{false};
  ASSERT_TRUE(WaitingOpens::shared().start(listener, notif->id, true,
                                           WaitingOwner{listener.fd(), 0},
                                           [&]() -> tl::expected<UniqueFd, int> {
                                             UniqueFd fd(open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
                                             if (!fd) return tl::unexpected(errno);
                                             holding = hold.start(kHeld);
                                             return fd;
                                           }));
  const Result r = child.result();
  if (!holding) GTEST_SKIP() << "no real-time thread here";
  EXPECT_GE(r.fd, 0);
  EXPECT_TRUE(r.isTheFifo) << "the open returned " << r.fd;
}

// A session's workers stop (its tree ended, the daemon exits) while one hands a file over.
TEST_F(HandOverRootTest, StoppingWorkersLetAHandOverFinish) {
  WaitingChild child(fifo_, held_);
  UniqueFd listenerFd = child.takeListener();
  ASSERT_TRUE(listenerFd);
  ProcessorHold hold(held_);
  std::atomic<int> handing{0};  // 1 handing over, 2 could not hold the processor
  SessionWorkers workers(
      std::move(listenerFd),
      [&](const NotifyListener& l, const seccomp_notif& n) {
        UniqueFd fd(open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
        handing = hold.start(kHeld) ? 1 : 2;
        handing.notify_all();
        l.answerWithFd(n.id, fd.get(), true);
      },
      [] {});
  ASSERT_TRUE(workers.start());
  handing.wait(0);
  if (handing == 2) GTEST_SKIP() << "no real-time thread here";
  std::this_thread::sleep_for(20ms);
  workers.stop();
  const Result r = child.result();
  EXPECT_GE(r.fd, 0);
  EXPECT_TRUE(r.isTheFifo) << "the open returned " << r.fd;
}

}  // namespace
}  // namespace tarn::platform
