#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace tarn::platform {

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor that several owners share (a message argument that may be sent more than once);
// closed with its last owner.
using SharedFd = std::shared_ptr<const UniqueFd>;

inline SharedFd shareFd(UniqueFd fd) { return std::make_shared<const UniqueFd>(std::move(fd)); }

}  // namespace tarn::platform
