#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/audit_event.h"

namespace tarn::policy::audit {

// A lock for critical sections of a few hundred nanoseconds: a thread that finds it held spins
// a little, then yields, where a mutex would sleep in the kernel and have the holder wake it, a
// pair of system calls that costs many times the section itself.
class ShortLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0;;) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < kSpins) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kSpins = 128;
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> held_{false};
};

// Buffers serialised records and appends them to "audit.log" in batches, rotating the file into
// audit.1.log .. audit.5.log once it has reached the rotation size.
class AuditWriter {
 public:
  static constexpr std::size_t kBatchSize = 10;
  static constexpr std::uint64_t kRotationSize = 10'000'000;
  static constexpr int kGenerations = 5;

  // Creates the directory and opens the log; nullptr when the directory cannot be created.
  static std::unique_ptr<AuditWriter> create(const std::filesystem::path& log_dir, std::string home,
                                             std::uint64_t rotation_size = kRotationSize);
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  void write(const AuditEvent& event);
  void flush();
  // The path with the home directory, at a component boundary, replaced by "~".
  std::string sanitize_path(std::string_view path) const;
  // The same without a copy when nothing is replaced; else written into `buffer`.
  std::string_view sanitize_path(std::string_view path, std::string& buffer) const;

  const std::filesystem::path& log_dir() const noexcept { return log_dir_; }

 private:
  AuditWriter(std::filesystem::path log_dir, std::string home, std::uint64_t rotation_size);

  // Moves the pending lines into the queue as one batch; false when the queue is full.
  // `buffer_mutex_` held.
  bool queue_pending_locked();
  // Queues the pending lines, writing what is queued first when the queue is full.
  void queue_pending();
  // Takes the oldest queued batch into `batch` (empty); false when none is queued.
  bool take_queued(std::string& batch);
  // Writes the queued batches, oldest first, as long as this thread holds the file; without
  // `wait`, a thread that finds the file held leaves its batches to the holder.
  void drain(bool wait);
  void write_batch(const std::string& batch);  // `file_mutex_` held
  // These three with `file_mutex_` held. Opens the log if it is not open; false on failure.
  bool open_file();
  // Ends a torn last line (a kill or a failed write mid-record) before the next is appended,
  // so the next record is not glued to it; false when that write fails.
  bool end_at_line_boundary();
  // Counts a lost batch; warns only for the first of an outage.
  void outage(std::string text);
  void rotate_if_needed();
  std::string generation(int n) const;
  void close_file();

  const std::filesystem::path log_dir_;
  const std::string home_;
  const std::uint64_t rotation_size_;
  const std::filesystem::path path_;

  // Appending takes only `buffer_mutex_`. A full batch is queued under it; whoever holds
  // `file_mutex_` writes the queued batches in order, and a thread that finds the file held
  // leaves its batch to the holder, so that no record waits for the file while it is written.
  static constexpr std::size_t kQueuedBatches = 64;
  // The appenders' state on cache lines of its own, apart from the file's.
  alignas(64) ShortLock buffer_mutex_;  // guards pending_, pending_lines_ and the queue
  std::string pending_;                 // serialised records not yet queued: whole lines, in order
  std::size_t pending_lines_ = 0;
  std::vector<std::string> queue_;  // a ring of batches; the slots keep their capacity
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;

  alignas(64) std::mutex file_mutex_;  // guards fd_, draining_ and every file operation
  int fd_ = -1;
  bool at_line_end_ = false;        // the file is known to end with a whole line
  std::uint64_t lost_batches_ = 0;  // batches dropped in the current outage
  // The batch being written. Not one per thread: the flush at exit runs after the exiting
  // thread's own buffers are gone.
  std::string draining_;
};

// The process-wide writer. Only the daemon installs one; elsewhere every call does nothing.

// Installs the writer once; later calls change nothing. Buffered records are flushed at exit.
void init(const std::filesystem::path& log_dir, std::string home);
bool is_initialized() noexcept;
void write(const AuditEvent& event);
void flush();
// Shortens with the installed writer's home; unchanged without a writer.
std::string sanitize_path(std::string_view path);
std::string_view sanitize_path(std::string_view path, std::string& buffer);

}  // namespace tarn::policy::audit
