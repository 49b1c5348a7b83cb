#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audit/audit_event.h"
#include "audit/log_file.h"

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
// audit.1.log .. audit.5.log once it has reached the rotation size. The log is readable by the
// writer's user alone; the records of a session whose owner is known go to a copy that its owner
// reads as well ("users/<uid>/audit.log", rotated alike).
class AuditWriter {
 public:
  static constexpr std::size_t kBatchSize = 10;
  static constexpr std::uint64_t kRotationSize = 10'000'000;
  static constexpr int kGenerations = LogFile::kGenerations;
  // How long the owner of a session that is gone still takes its late records.
  static constexpr std::chrono::seconds kOwnerGrace{30};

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

  // Records of the session written from now on go to `uid`'s copy as well. Root has none: it
  // reads the log itself.
  void set_session_owner(std::string_view session_id, uid_t uid);
  // The session is gone: its owner's copy takes its records for a little while longer (a
  // session's end is recorded after it is gone), then the owner is forgotten.
  void forget_session_owner(std::string_view session_id);
  // The directory of `uid`'s copy.
  static std::filesystem::path copy_directory(const std::filesystem::path& log_dir, uid_t uid);

  const std::filesystem::path& log_dir() const noexcept { return log_dir_; }

 private:
  // A record of a session whose owner has a copy: where it lies in its batch.
  struct OwnedLine {
    uid_t uid;
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct Batch {
    std::string text;  // whole lines, in order
    std::vector<OwnedLine> owned;
    void clear() {
      text.clear();
      owned.clear();
    }
    void swap(Batch& other) noexcept {
      text.swap(other.text);
      owned.swap(other.owned);
    }
  };
  struct Owner {
    uid_t uid;
    std::optional<std::chrono::steady_clock::time_point> gone;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  AuditWriter(std::filesystem::path log_dir, std::string home, std::uint64_t rotation_size);

  // The user whose copy takes the session's records, if any.
  std::optional<uid_t> owner_of(std::string_view session_id) const;
  // Drops owners gone for longer than the grace. `owners_mutex_` held.
  void prune_owners_locked(std::chrono::steady_clock::time_point now);
  // Moves the pending lines into the queue as one batch; false when the queue is full.
  // `buffer_mutex_` held.
  bool queue_pending_locked();
  // Queues the pending lines, writing what is queued first when the queue is full.
  void queue_pending();
  // Takes the oldest queued batch into `batch` (empty); false when none is queued.
  bool take_queued(Batch& batch);
  // Writes the queued batches, oldest first, as long as this thread holds the file; without
  // `wait`, a thread that finds the file held leaves its batches to the holder.
  void drain(bool wait);
  void write_batch(const Batch& batch);  // `file_mutex_` held
  LogFile& copy_for(uid_t uid);          // `file_mutex_` held

  const std::filesystem::path log_dir_;
  const std::string home_;
  const std::uint64_t rotation_size_;

  // Session owners, looked up once per record: a thread keeps its last answer while
  // `owners_version_` stands.
  mutable std::shared_mutex owners_mutex_;
  std::unordered_map<std::string, Owner, TextHash, std::equal_to<>> owners_;
  std::chrono::steady_clock::time_point next_prune_{};
  std::atomic<std::uint64_t> owners_version_{0};
  std::atomic<std::size_t> owner_count_{0};

  // Appending takes only `buffer_mutex_`. A full batch is queued under it; whoever holds
  // `file_mutex_` writes the queued batches in order, and a thread that finds the file held
  // leaves its batch to the holder, so that no record waits for the file while it is written.
  static constexpr std::size_t kQueuedBatches = 64;
  // The appenders' state on cache lines of its own, apart from the file's.
  alignas(64) ShortLock buffer_mutex_;  // guards pending_, pending_lines_ and the queue
  Batch pending_;                       // serialised records not yet queued
  std::size_t pending_lines_ = 0;
  std::vector<Batch> queue_;  // a ring of batches; the slots keep their capacity
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;

  // Guards the files, `draining_` and `scratch_`.
  alignas(64) std::mutex file_mutex_;
  LogFile log_;
  std::map<uid_t, std::unique_ptr<LogFile>> copies_;
  // The batch being written. Not one per thread: the flush at exit runs after the exiting
  // thread's own buffers are gone.
  Batch draining_;
  std::string scratch_;  // one user's lines of a batch
};

// The process-wide writer. Only the daemon installs one; elsewhere every call does nothing.

// Installs the writer once; later calls change nothing. Buffered records are flushed at exit.
void init(const std::filesystem::path& log_dir, std::string home);
bool is_initialized() noexcept;
void write(const AuditEvent& event);
void flush();
void set_session_owner(std::string_view session_id, uid_t uid);
void forget_session_owner(std::string_view session_id);
// Shortens with the installed writer's home; unchanged without a writer.
std::string sanitize_path(std::string_view path);
std::string_view sanitize_path(std::string_view path, std::string& buffer);

}  // namespace tarn::policy::audit
