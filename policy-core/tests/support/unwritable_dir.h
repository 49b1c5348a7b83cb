#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tarn::testing {

// Makes a directory refuse new entries until the end of the scope: through its permissions for
// an ordinary user, through the immutable attribute for root (who ignores permissions). `ok()`
// is false where neither works (root on a file system without the attribute).
class UnwritableDir {
 public:
  explicit UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(
          dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      ok_ = true;
      return;
    }
    ok_ = set_immutable(true);
    immutable_ = ok_;
  }
  ~UnwritableDir() {
    if (immutable_) {
      set_immutable(false);
    } else {
      std::error_code ec;
      std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    }
  }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;

  bool ok() const { return ok_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
  bool immutable_ = false;
};

}  // namespace tarn::testing
