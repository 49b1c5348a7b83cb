#include "audit/audit_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"

namespace tarn::policy::audit {
namespace {

namespace fs = std::filesystem;

// Versions of the owner tables of every writer: a thread's remembered answer never passes for
// another writer's.
std::uint64_t next_owners_version() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::unique_ptr<AuditWriter> AuditWriter::create(const fs::path& log_dir, std::string home,
                                                 std::uint64_t rotation_size) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) {
    TARN_LOG(Warn, fmt::format("Failed to create audit log directory: {}", ec.message()));
    return nullptr;
  }
  std::unique_ptr<AuditWriter> writer(new AuditWriter(log_dir, std::move(home), rotation_size));
  std::lock_guard file(writer->file_mutex_);
  writer->log_.open();
  return writer;
}

AuditWriter::AuditWriter(fs::path log_dir, std::string home, std::uint64_t rotation_size)
    : log_dir_(std::move(log_dir)),
      home_(std::move(home)),
      rotation_size_(rotation_size),
      log_(log_dir_, rotation_size_) {
  pending_.text.reserve(kBatchSize * 256);
  queue_.resize(kQueuedBatches);
}

AuditWriter::~AuditWriter() = default;

fs::path AuditWriter::copy_directory(const fs::path& log_dir, uid_t uid) {
  return log_dir / "users" / std::to_string(uid);
}

void AuditWriter::set_session_owner(std::string_view session_id, uid_t uid) {
  if (uid == 0 || session_id.empty()) return;
  std::unique_lock lock(owners_mutex_);
  const auto now = std::chrono::steady_clock::now();
  prune_owners_locked(now);
  auto found = owners_.find(session_id);
  if (found == owners_.end()) {
    owners_.emplace(std::string(session_id), Owner{uid, std::nullopt});
  } else {
    found->second = Owner{uid, std::nullopt};
  }
  owner_count_.store(owners_.size(), std::memory_order_relaxed);
  owners_version_.store(next_owners_version(), std::memory_order_release);
}

void AuditWriter::forget_session_owner(std::string_view session_id) {
  std::unique_lock lock(owners_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (auto found = owners_.find(session_id); found != owners_.end() && !found->second.gone) {
    found->second.gone = now;
  }
  prune_owners_locked(now);
}

void AuditWriter::prune_owners_locked(std::chrono::steady_clock::time_point now) {
  if (now < next_prune_) return;
  next_prune_ = now + kOwnerGrace;
  const std::size_t before = owners_.size();
  std::erase_if(owners_, [&](const auto& entry) {
    return entry.second.gone && now - *entry.second.gone >= kOwnerGrace;
  });
  if (owners_.size() == before) return;
  owner_count_.store(owners_.size(), std::memory_order_relaxed);
  owners_version_.store(next_owners_version(), std::memory_order_release);
}

std::optional<uid_t> AuditWriter::owner_of(std::string_view session_id) const {
  if (session_id.empty() || owner_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  // Records come in runs of one session per thread: the last answer usually holds.
  struct Cached {
    const AuditWriter* writer = nullptr;
    std::uint64_t version = 0;
    std::string session;
    std::optional<uid_t> owner;
  };
  thread_local Cached cached;
  const std::uint64_t version = owners_version_.load(std::memory_order_acquire);
  if (cached.writer == this && cached.version == version && cached.session == session_id) {
    return cached.owner;
  }
  std::optional<uid_t> owner;
  {
    std::shared_lock lock(owners_mutex_);
    if (auto found = owners_.find(session_id); found != owners_.end()) owner = found->second.uid;
  }
  cached.writer = this;
  cached.version = version;
  cached.session.assign(session_id);
  cached.owner = owner;
  return owner;
}

void AuditWriter::write(const AuditEvent& event) {
  // Serialised before the lock is taken, into a buffer that each thread keeps, so that the lock
  // covers one copy into the batch.
  thread_local std::string line;
  line.clear();
  event.append_json_line(line);
  const std::optional<uid_t> owner = owner_of(event.session_id);
  bool queued;
  {
    std::lock_guard lock(buffer_mutex_);
    if (owner) {
      pending_.owned.push_back({*owner, static_cast<std::uint32_t>(pending_.text.size()),
                                static_cast<std::uint32_t>(line.size())});
    }
    pending_.text += line;
    if (++pending_lines_ < kBatchSize) return;
    queued = queue_pending_locked();
  }
  if (!queued) queue_pending();
  drain(/*wait=*/false);
}

void AuditWriter::flush() {
  queue_pending();
  // Once this thread holds the file, a batch that another holder took out is written too.
  drain(/*wait=*/true);
}

bool AuditWriter::queue_pending_locked() {
  if (queued_ == queue_.size()) return false;
  // The slot (empty, with its capacity) takes the place of the pending lines, so that neither
  // side allocates once both have grown to a batch.
  pending_.swap(queue_[(queue_head_ + queued_) % queue_.size()]);
  ++queued_;
  pending_lines_ = 0;
  return true;
}

void AuditWriter::queue_pending() {
  while (true) {
    {
      std::lock_guard lock(buffer_mutex_);
      if (pending_lines_ == 0 || queue_pending_locked()) return;
    }
    drain(/*wait=*/true);  // the queue is full: the file is behind, so wait for it
  }
}

bool AuditWriter::take_queued(Batch& batch) {
  std::lock_guard lock(buffer_mutex_);
  if (queued_ == 0) return false;
  batch.clear();  // the slot must be left empty
  batch.swap(queue_[queue_head_]);
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queued_;
  return true;
}

void AuditWriter::drain(bool wait) {
  while (true) {
    std::unique_lock file(file_mutex_, std::defer_lock);
    if (wait) {
      file.lock();
    } else if (!file.try_lock()) {
      return;  // the holder writes what this thread queued
    }
    while (take_queued(draining_)) {
      write_batch(draining_);
      draining_.clear();  // what could not be written is dropped
    }
    file.unlock();
    // A batch queued after the last look, by a thread that found the file held, must not stay
    // behind.
    std::lock_guard lock(buffer_mutex_);
    if (queued_ == 0) return;
    wait = false;
  }
}

LogFile& AuditWriter::copy_for(uid_t uid) {
  auto& copy = copies_[uid];
  if (!copy) copy = std::make_unique<LogFile>(copy_directory(log_dir_, uid), rotation_size_, uid);
  return *copy;
}

void AuditWriter::write_batch(const Batch& batch) {
  log_.append(batch.text);
  // Each owner's lines of the batch, in order, in one write; a batch seldom holds more than one.
  for (std::size_t i = 0; i < batch.owned.size(); ++i) {
    const uid_t uid = batch.owned[i].uid;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = batch.owned[j].uid == uid;
    if (seen) continue;
    scratch_.clear();
    for (std::size_t j = i; j < batch.owned.size(); ++j) {
      if (batch.owned[j].uid != uid) continue;
      scratch_.append(batch.text, batch.owned[j].offset, batch.owned[j].length);
    }
    copy_for(uid).append(scratch_);
  }
}

std::string_view AuditWriter::sanitize_path(std::string_view path, std::string& buffer) const {
  if (home_.empty() || !path.starts_with(home_)) return path;
  const std::string_view rest = path.substr(home_.size());
  if (!rest.empty() && rest.front() != '/') return path;
  buffer.resize(rest.size() + 1);
  buffer[0] = '~';
  rest.copy(buffer.data() + 1, rest.size());
  return buffer;
}

std::string AuditWriter::sanitize_path(std::string_view path) const {
  std::string buffer;
  return std::string(sanitize_path(path, buffer));
}

// ---- the process-wide writer ----------------------------------------------------------------

namespace {

std::atomic<AuditWriter*> g_writer{nullptr};

void flush_at_exit() {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire)) w->flush();
}

}  // namespace

void init(const fs::path& log_dir, std::string home) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  if (g_writer.load(std::memory_order_acquire) != nullptr) {
    TARN_LOG(Debug, "Audit writer already initialized");
    return;
  }
  auto writer = AuditWriter::create(log_dir, std::move(home));
  if (!writer) return;
  // Never destroyed: records may arrive from any thread until the process ends.
  g_writer.store(writer.release(), std::memory_order_release);
  std::atexit(flush_at_exit);
}

bool is_initialized() noexcept { return g_writer.load(std::memory_order_acquire) != nullptr; }

void write(const AuditEvent& event) {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire)) w->write(event);
}

void flush() {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire)) w->flush();
}

void set_session_owner(std::string_view session_id, uid_t uid) {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire))
    w->set_session_owner(session_id, uid);
}

void forget_session_owner(std::string_view session_id) {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire))
    w->forget_session_owner(session_id);
}

std::string sanitize_path(std::string_view path) {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire)) return w->sanitize_path(path);
  return std::string(path);
}

std::string_view sanitize_path(std::string_view path, std::string& buffer) {
  if (AuditWriter* w = g_writer.load(std::memory_order_acquire)) {
    return w->sanitize_path(path, buffer);
  }
  return path;
}

}  // namespace tarn::policy::audit
