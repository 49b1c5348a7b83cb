#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::policy::audit {

// One audit log: "audit.log" in its directory, rotated into audit.1.log .. audit.5.log once it
// has reached the rotation size, appended in whole lines. Its files are readable by their owner
// alone: the writer's own log by the writer's user, a user's copy by that user.
class LogFile {
 public:
  static constexpr int kGenerations = 5;

  // `reader`: the user a copy is kept for; none for the writer's own log. A copy's directory
  // is made by the writer, readable by all, writable by the writer alone.
  LogFile(std::filesystem::path dir, std::uint64_t rotation_size,
          std::optional<uid_t> reader = std::nullopt);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends whole lines, rotating first when the file has reached the rotation size. What
  // cannot be written is lost; the first loss of an outage is logged.
  void append(std::string_view lines);
  // Opens the file if it is not open; false on failure (logged).
  bool open();

 private:
  // Ends a torn last line (a kill or a failed write mid-record) before the next is appended,
  // so the next record is not glued to it; false when that write fails.
  bool end_at_line_boundary();
  // The file's owner and mode as they must be; false when they cannot be made so.
  bool make_private(int fd, int& err) const;
  // Files of an older installation may be readable by all: once, at the first open.
  void make_generations_private() const;
  bool make_directory(int& err) const;
  void rotate_if_needed();
  std::string generation(int n) const;
  void close();
  // Counts a lost batch; warns only for the first of an outage.
  void outage(std::string_view what, int err);
  std::string describe(std::string_view text) const;

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const std::uint64_t rotation_size_;
  const std::optional<uid_t> reader_;
  int fd_ = -1;
  bool at_line_end_ = false;  // the file is known to end with a whole line
  // The open file's size as this writer left it (the only one appending to it); unknown until
  // the file is looked at after an open or a failed write.
  std::optional<std::uint64_t> size_;
  bool generations_checked_ = false;
  std::uint64_t lost_batches_ = 0;  // batches dropped in the current outage
};

}  // namespace tarn::policy::audit
