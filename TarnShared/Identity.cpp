/*
 * Supplies the version strings, draws random session identifiers and decides whether a connected
 * peer runs one of this installation's executables. The installation is located once, from the
 * path of the loaded library, and the peer's running executable is then compared with the
 * installed files by device and inode number. The checks run in a fixed order, and the first that
 * fails decides the result kind and the logged message. Random characters come from the kernel,
 * and the process aborts if it cannot deliver them.
 */
#include "TarnShared/Identity.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "TarnShared/BuildInfo.h"
#include "xpc/FileHandle.h"

namespace tarn {
namespace {

std::string orFallback(const char* value, const char* fallback) {
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// Either source may deliver fewer bytes than asked, so p and size move forward together and the
// device continues where getrandom stopped. On return the whole buffer is filled.
void fillRandom(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size == 0) return;
  // Without getrandom(2), the same source through its device.
  platform::UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  while (device && size > 0) {
    const ssize_t n = ::read(device.get(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size > 0) std::abort();  // identifiers must not be guessable; there is no safe fallback
}

__extension__ typedef unsigned __int128 Wide;  // the 128-bit product of two 64-bit words

// The bound must not be zero, since it is a divisor. The threshold equals 2^64 mod bound, computed
// in 64 bits through unsigned wraparound; for 36 it is 16.
std::uint64_t randomBelow(std::uint64_t bound) {
  // Lemire's multiply-and-reject: the high word of r * bound, rejecting the biased low words.
  const std::uint64_t threshold = (0 - bound) % bound;
  while (true) {
    std::uint64_t r;
    fillRandom(&r, sizeof(r));
    const Wide m = static_cast<Wide>(r) * bound;
    // The high word is always below the bound. Redrawing when the low word is under the threshold
    // leaves each result the same number of source values, which a plain remainder would not.
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

// An inode number is unique only within its device, so both are needed to tell that two paths lead
// to the same file.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};

}  // namespace

const std::string& tarnVersion() {
  static const std::string version = orFallback(TARN_SHARED_VERSION, "unknown");
  return version;
}

const std::string& tarnBuildNumber() {
  static const std::string build = orFallback(TARN_SHARED_BUILD_NUMBER, "0");
  return build;
}

std::string generateBase36SessionId(std::size_t length) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string id;
  id.reserve(length);
  // The array also holds a terminating zero at index 36, which an index from 0 to 35 never
  // reaches.
  for (std::size_t i = 0; i < length; ++i) id.push_back(kAlphabet[randomBelow(36)]);
  return id;
}

std::string XPCVerificationResult::text() const {
  switch (kind_) {
    case Kind::failedToGetSecCode:
      return fmt::format("failedToGetSecCode({})", status_);
    case Kind::failedToCreateRequirement:
      return fmt::format("failedToCreateRequirement({})", status_);
    case Kind::validationFailed:
      return fmt::format("validationFailed({})", status_);
    case Kind::success:
      return "success";
    case Kind::unsigned_:
      return "unsigned";
    case Kind::teamMismatch:
      return "teamMismatch";
  }
  return "validationFailed(0)";
}

// dladdr maps the address of this very function to the file it was loaded from. Resolving links
// first makes the two parent steps start at the real location: /opt/tarn/lib/libx.so gives the
// root /opt/tarn.
tl::expected<Installation, int> Installation::ofThisLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&Installation::ofThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return tl::unexpected(ENOENT);
  }
  std::error_code ec;
  const auto library = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return tl::unexpected(ec.value());
  return Installation{library.parent_path().parent_path().string(), ::geteuid()};
}

// A pure text comparison that never touches the disk, so a path with a doubled slash or through a
// link does not match.
bool Installation::holdsExecutable(std::string_view path) const {
  for (const char* relative : kInstallationExecutables) {
    if (path == root + "/" + relative) return true;
  }
  return false;
}

XPCVerificationResult verifyPeer(const platform::PeerIdentity& peer,
                                 const Installation& installation, const platform::Logger& logger) {
  using Kind = XPCVerificationResult::Kind;
  const pid_t pid = peer.pid;  // read once; every step and message uses this number
  auto noCode = [&](int status) {
    logger.error(fmt::format(
        "XPC verification: Failed to get SecCode for client pid {} (status: {})", pid, status));
    return XPCVerificationResult::of(Kind::failedToGetSecCode, status);
  };
  // Without a valid pidfd nothing ties the number to the process that connected, so the check ends
  // before /proc is consulted.
  if (pid <= 0 || !peer.pidfd || !peer.pidfd->valid()) return noCode(ESRCH);

  // The executable as a file, then proof that the pid still named the peer when it was opened:
  // the pidfd pins the process the kernel recorded at connect.
  platform::UniqueFd exe(::open(fmt::format("/proc/{}/exe", pid).c_str(), O_PATH | O_CLOEXEC));
  if (!exe) return noCode(errno);
  if (!platform::peerAlive(peer)) return noCode(ESRCH);

  // Executables that are absent are skipped, and one that exists is enough to go on. stat follows
  // links, so a linked entry counts as its target.
  std::vector<FileIdentity> own;
  int requirementError = ENOENT;
  for (const char* relative : kInstallationExecutables) {
    struct stat st {};
    if (::stat((std::filesystem::path(installation.root) / relative).c_str(), &st) == 0) {
      own.push_back(FileIdentity{st.st_dev, st.st_ino});
    } else {
      requirementError = errno;
    }
  }
  // With an empty root the joined paths would be relative to the working directory, so whatever
  // was found there is discarded.
  if (installation.root.empty() || own.empty()) {
    logger.error(fmt::format("XPC verification: Failed to create requirement (status: {})",
                             requirementError));
    return XPCVerificationResult::of(Kind::failedToCreateRequirement, requirementError);
  }

  // fstat examines the file already opened, so a change of the path since then cannot swap in
  // another one.
  struct stat st {};
  if (::fstat(exe.get(), &st) != 0) {
    const int status = errno;
    logger.error(
        fmt::format("XPC verification: Client pid {} validation failed (status: {})", pid, status));
    return XPCVerificationResult::of(Kind::validationFailed, status);
  }
  // A binary deleted or replaced on disk while it runs has no links left and fails here. Mode 0755
  // passes, 0775 fails on the group write bit.
  const bool soundFile = S_ISREG(st.st_mode) && st.st_nlink > 0 &&
                         (st.st_uid == 0 || st.st_uid == installation.ownerUid) &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!soundFile) {
    logger.error(fmt::format("XPC verification: Client pid {} is unsigned", pid));
    return XPCVerificationResult::of(Kind::unsigned_);
  }
  // Ownership and mode were tested first, so even an installed executable is refused when others
  // may write to it.
  for (const auto& f : own) {
    if (f.device == st.st_dev && f.inode == st.st_ino) {
      logger.debug(fmt::format("XPC verification: Client pid {} verified (team: {})", pid,
                               tarnTeamIdentifier));
      return XPCVerificationResult::of(Kind::success);
    }
  }
  logger.error(fmt::format("XPC verification: Client pid {} failed team ID requirement", pid));
  return XPCVerificationResult::of(Kind::teamMismatch);
}

XPCVerificationResult verifyXPCClient(const platform::XPCConnection& connection,
                                      const platform::Logger& logger) {
  // Evaluated on the first call and kept for the life of the process. A failure is kept too, so
  // later checks then report the same error number.
  static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
  if (!installation) {
    logger.error(fmt::format("XPC verification: Failed to create requirement (status: {})",
                             installation.error()));
    return XPCVerificationResult::of(XPCVerificationResult::Kind::failedToCreateRequirement,
                                     installation.error());
  }
  return verifyPeer(connection.peerIdentity(), *installation, logger);
}

bool isXPCClientVerified(const platform::XPCConnection& connection,
                         const platform::Logger& logger) {
  return verifyXPCClient(connection, logger).kind() == XPCVerificationResult::Kind::success;
}

}  // namespace tarn
