#pragma once

// A real pseudo-terminal pair standing in for the user's terminal in tests: the test types
// into and reads from `master`; the program under test uses `slave`.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tarn::cli::testing {

struct PseudoTerminal {
  int master = -1;
  int slave = -1;

  PseudoTerminal() {
    winsize size{24, 80, 0, 0};
    ::openpty(&master, &slave, nullptr, nullptr, &size);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~PseudoTerminal() {
    reader_.reset();
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  void type(const std::string& text) const {
    [[maybe_unused]] ssize_t n = ::write(master, text.data(), text.size());
  }

  // From now on the master is read all the time, as a terminal emulator reads it, and
  // `readUntil` hands out what arrived. Needed where the program under test writes on the
  // test's own thread: the pair holds 16 to 20 KiB, and a write beyond that would wait for ever
  // for a reader that is the blocked thread itself.
  void keepReading() {
    if (!reader_) reader_ = std::make_unique<Reader>(master);
  }

  // What arrived on the master until `until` appears in it or the time is up.
  std::string readUntil(const std::string& until,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    if (reader_) return reader_->takeUntil(until, limit);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
  }

 private:
  class Reader {
   public:
    explicit Reader(int master) : master_(master), stop_(::eventfd(0, EFD_CLOEXEC)) {
      // The reader takes none of the signals the test waits for (SIGWINCH on a signalfd).
      sigset_t all, previous;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      thread_ = std::thread([this] { run(); });
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~Reader() {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
      ::close(stop_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::string takeUntil(const std::string& until, std::chrono::milliseconds limit) {
      std::unique_lock guard(lock_);
      arrived_.wait_for(guard, limit,
                        [&] { return ended_ || unread_.find(until) != std::string::npos; });
      return std::exchange(unread_, {});
    }

   private:
    void run() {
      for (;;) {
        pollfd p[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents != 0) break;
        if (p[0].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard guard(lock_);
        if (n <= 0) {
          ended_ = true;
        } else {
          unread_.append(buffer, static_cast<std::size_t>(n));
        }
        arrived_.notify_all();
        if (ended_) return;
      }
      std::lock_guard guard(lock_);
      ended_ = true;
      arrived_.notify_all();
    }

    const int master_;
    const int stop_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string unread_;  // guarded by lock_
    bool ended_ = false;  // guarded by lock_
    std::thread thread_;
  };

  std::unique_ptr<Reader> reader_;
};

}  // namespace tarn::cli::testing
