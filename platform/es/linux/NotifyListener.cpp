/*
 * Wraps the ioctls of a seccomp notification descriptor. A caller receives a notification and
 * passes its id back to check it or answer it. Plain answers all go through send, while handing
 * over a descriptor uses a separate ioctl that installs and answers at once. Failures surface as
 * an errno, false or a negative number, depending on the method.
 */
#include "es/linux/NotifyListener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>

#include "es/linux/InterruptSignal.h"
#include "es/linux/KernelAbi.h"

namespace tarn::platform {

tl::expected<void, int> NotifyListener::setSyncWakeUp() const noexcept {
  if (ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP) < 0) {
    return tl::unexpected(errno);
  }
  return {};
}

tl::expected<seccomp_notif, int> NotifyListener::receive() const noexcept {
  seccomp_notif notif;
  // The kernel refuses a receive with EINVAL unless the whole structure is zero, padding included.
  std::memset(&notif, 0, sizeof notif);
  if (ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_RECV, &notif) < 0) return tl::unexpected(errno);
  return notif;
}

bool NotifyListener::stillValid(std::uint64_t id) const noexcept {
  return ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

bool NotifyListener::send(std::uint64_t id, std::int64_t value, int error,
                          std::uint32_t flags) const noexcept {
  seccomp_notif_resp resp;
  std::memset(&resp, 0, sizeof resp);
  resp.id = id;
  resp.val = value;
  // The kernel expects a negated errno: EPERM (1) is sent as -1, and 0 means the call returns val.
  resp.error = error == 0 ? 0 : -error;
  resp.flags = flags;
  return ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
}

bool NotifyListener::answerErrno(std::uint64_t id, int error) const noexcept {
  // An error of 0 would read as success: a failure without its error is an I/O error.
  return send(id, 0, error > 0 ? error : EIO, 0);
}

bool NotifyListener::answerValue(std::uint64_t id, std::int64_t value) const noexcept {
  return send(id, value, 0, 0);
}

bool NotifyListener::answerContinue(std::uint64_t id) const noexcept {
  // With the continue flag the kernel runs the call itself and requires value and error to be 0.
  return send(id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

int NotifyListener::answerWithFd(std::uint64_t id, int localFd, bool closeOnExec) const noexcept {
  seccomp_notif_addfd addfd;
  std::memset(&addfd, 0, sizeof addfd);
  addfd.id = id;
  addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
  addfd.srcfd = static_cast<__u32>(localFd);
  // Close-on-exec applies to the copy in the target process; localFd keeps its own flags and stays
  // open here.
  addfd.newfd_flags = closeOnExec ? O_CLOEXEC : 0;
  return Interruptible::shielded([&] {
    const int rc = ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
    // errno is read inside the lambda, before anything shielded does afterwards could overwrite
    // it.
    return rc < 0 ? -errno : rc;
  });
}

bool isSeccompListener(int fd) noexcept {
  char link[64];
  char target[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  // The kernel names the anon inode with or without brackets depending on its version.
  return std::strcmp(target, "anon_inode:[seccomp notify]") == 0 ||
         std::strcmp(target, "anon_inode:seccomp notify") == 0;
}

}  // namespace tarn::platform
