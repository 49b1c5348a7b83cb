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

// Never through a link: the log directory's owner must not steer the daemon's appends. Read as
// well, to see whether the file ends with a whole line.
int open_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  writer->open_file();
  return writer;
}

AuditWriter::AuditWriter(fs::path log_dir, std::string home, std::uint64_t rotation_size)
    : log_dir_(std::move(log_dir)),
      home_(std::move(home)),
      rotation_size_(rotation_size),
      path_(log_dir_ / "audit.log") {
  pending_.reserve(kBatchSize * 256);
  queue_.resize(kQueuedBatches);
}

AuditWriter::~AuditWriter() { close_file(); }

void AuditWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AuditWriter::open_file() {
  if (fd_ >= 0) return true;
  fd_ = open_for_append(path_);
  if (fd_ < 0) {
    outage(fmt::format("Failed to open audit log file: {}", errno_text(errno)));
    return false;
  }
  at_line_end_ = false;  // a writer killed mid-record may have left half a line
  return true;
}

bool AuditWriter::end_at_line_boundary() {
  if (at_line_end_) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    outage(fmt::format("Failed to write audit log: {}", errno_text(errno)));
    return false;
  }
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) != 1) {
    // The last byte cannot be read back: end the line in any case. An empty line is harmless
    // where a glued record is lost.
    last = '\0';
  }
  int err = 0;
  if (last != '\n' && !write_all(fd_, "\n", err)) {
    outage(fmt::format("Failed to write audit log: {}", errno_text(err)));
    return false;
  }
  at_line_end_ = true;
  return true;
}

void AuditWriter::outage(std::string text) {
  ++lost_batches_;
  if (lost_batches_ > 1) return;  // one warning per outage
  TARN_LOG(Warn, text);
}

void AuditWriter::write(const AuditEvent& event) {
  // Serialised before the lock is taken, into a buffer that each thread keeps, so that the lock
  // covers one copy into the batch.
  thread_local std::string line;
  line.clear();
  event.append_json_line(line);
  bool queued;
  {
    std::lock_guard lock(buffer_mutex_);
    pending_ += line;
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

bool AuditWriter::take_queued(std::string& batch) {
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

void AuditWriter::write_batch(const std::string& batch) {
  rotate_if_needed();
  if (!open_file() || !end_at_line_boundary()) return;
  // One write for the batch; lines stay whole and in order.
  int err = 0;
  if (!write_all(fd_, batch, err)) {
    at_line_end_ = false;  // part of the batch may have gone out
    outage(fmt::format("Failed to write audit log: {}", errno_text(err)));
    return;
  }
  if (lost_batches_ > 0) {
    TARN_LOG(Warn, fmt::format("Audit log writable again; {} batches of records were lost",
                               lost_batches_));
    lost_batches_ = 0;
  }
}

std::string AuditWriter::generation(int n) const {
  return fmt::format("{}.{}.log", (log_dir_ / "audit").string(), n);
}

void AuditWriter::rotate_if_needed() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) < rotation_size_) return;
  close_file();
  ::unlink(generation(kGenerations).c_str());
  for (int n = kGenerations - 1; n >= 1; --n) {
    std::string from = generation(n);
    if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), generation(n + 1).c_str());
  }
  if (::rename(path_.c_str(), generation(1).c_str()) != 0) {
    TARN_LOG(Warn, fmt::format("Failed to rotate audit log: {}", errno_text(errno)));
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
