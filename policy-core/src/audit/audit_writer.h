#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audit/audit_event.h"

namespace tarn::policy::audit {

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

  void flush_locked();
  void rotate_if_needed();
  std::string generation(int n) const;
  void close_file();

  const std::filesystem::path log_dir_;
  const std::string home_;
  const std::uint64_t rotation_size_;
  const std::filesystem::path path_;

  std::mutex mutex_;     // guards pending_, pending_lines_ and fd_
  std::string pending_;  // serialised records not yet written: whole lines, in order
  std::size_t pending_lines_ = 0;
  int fd_ = -1;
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
