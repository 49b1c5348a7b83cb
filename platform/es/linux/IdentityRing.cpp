/*
 * Opens files with another process's identity through io_uring, so that a thread need not switch
 * its own credentials for each open. openAsProcess turns away opens that create or truncate and
 * passes the rest to the calling thread's own ring, which is set up on first use. The ring finds
 * or registers a personality for the process's identity, queues one openat2 under it and waits for
 * that completion. EAGAIN covers every case where the ring could not do the open; other errors are
 * the kernel's own for that open.
 */
#include "es/linux/IdentityRing.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "es/linux/CredentialScope.h"

namespace tarn::platform {
namespace {

// What CredentialScope gives a thread acting for a process: equal keys, equal credentials.
struct IdentityKey {
  std::uint32_t euid, fsuid, egid, fsgid;
  std::uint64_t capabilities;
  // Compared in order, so the same groups listed differently count as another identity and get
  // their own personality.
  std::vector<std::uint32_t> groups;
};

IdentityKey keyOf(const ProcessSnapshot& p) {
  return {p.euid, p.fsuid, p.egid, p.fsgid, capabilitiesActedWith(p), p.groups};
}

// Compares against the snapshot directly, so a lookup copies no group list; keyOf builds a key
// only for a new registration.
bool sameIdentity(const IdentityKey& key, const ProcessSnapshot& p) noexcept {
  return key.euid == p.euid && key.fsuid == p.fsuid && key.egid == p.egid && key.fsgid == p.fsgid &&
         key.capabilities == capabilitiesActedWith(p) && key.groups == p.groups;
}

// One ring per worker thread: a single submitter, one operation in flight, completed before
// the call returns.
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { close(); }

  tl::expected<UniqueFd, int> openat2(const ProcessSnapshot& process, int dirfd, const char* path,
                                      const open_how& how) noexcept;

 private:
  static constexpr std::size_t kPersonalities = 16;

  struct Personality {
    IdentityKey key;
    int id;
    std::uint64_t lastUse;
  };

  // Sets the ring up on the first call. A failed setup is remembered in unavailable_, so later
  // calls on this thread return false at once.
  bool ready() noexcept;
  void close() noexcept;
  int personalityFor(const ProcessSnapshot& process) noexcept;

  int fd_ = -1;
  bool unavailable_ = false;
  void* sqRing_ = MAP_FAILED;
  std::size_t sqRingSize_ = 0;
  void* cqRing_ = MAP_FAILED;
  std::size_t cqRingSize_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqesSize_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned* sqMask_ = nullptr;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned* cqMask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  std::vector<Personality> personalities_;
  std::uint64_t uses_ = 0;
};

bool Ring::ready() noexcept {
  if (fd_ >= 0) return true;
  if (unavailable_) return false;
  unavailable_ = true;  // until everything below holds
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  // Holds because the ring is thread-local: the thread that sets it up is the one that registers
  // and submits.
  params.flags = IORING_SETUP_SINGLE_ISSUER;
  long fd = syscall(SYS_io_uring_setup, 2, &params);
  if (fd < 0 && errno == EINVAL) {  // a kernel before single-issuer rings
    std::memset(&params, 0, sizeof params);
    fd = syscall(SYS_io_uring_setup, 2, &params);
  }
  if (fd < 0) return false;
  fd_ = static_cast<int>(fd);
  // The index array comes last in the submission ring, so its end gives the size to map: with 2
  // entries, its offset plus 8 bytes.
  sqRingSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cqRingSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  // One mapping then holds both rings and must fit the larger. cqRing_ stays MAP_FAILED, which
  // keeps close() from unmapping the same memory twice.
  if (single) sqRingSize_ = cqRingSize_ = std::max(sqRingSize_, cqRingSize_);
  sqRing_ = mmap(nullptr, sqRingSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                 IORING_OFF_SQ_RING);
  if (sqRing_ == MAP_FAILED) return close(), false;
  if (!single) {
    cqRing_ = mmap(nullptr, cqRingSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                   IORING_OFF_CQ_RING);
    if (cqRing_ == MAP_FAILED) return close(), false;
  }
  sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                    IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return close(), false;
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  auto* sq = static_cast<char*>(sqRing_);
  auto* cq = static_cast<char*>(single ? sqRing_ : cqRing_);
  sqHead_ = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
  sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  sqMask_ = reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
  cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
  cqMask_ = reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
  unavailable_ = false;
  return true;
}

// Copes with a half-built ring, since each resource is released only if it was obtained, and a
// second call does nothing. It leaves unavailable_ alone, so the callers decide whether setup may
// be tried again.
void Ring::close() noexcept {
  if (sqes_ != nullptr) munmap(sqes_, sqesSize_);
  if (cqRing_ != MAP_FAILED) munmap(cqRing_, cqRingSize_);
  if (sqRing_ != MAP_FAILED) munmap(sqRing_, sqRingSize_);
  sqes_ = nullptr;
  cqRing_ = sqRing_ = MAP_FAILED;
  if (fd_ >= 0) ::close(fd_);  // takes the personalities with it
  fd_ = -1;
  personalities_.clear();
}

// The personality of the process's identity in this ring, registered on first use; -1 when the
// thread cannot take that identity now.
int Ring::personalityFor(const ProcessSnapshot& process) noexcept {
  // A counter serves as the clock for lastUse. The search comes before the actingForProcess check,
  // so a known identity still works while the thread acts for a process.
  ++uses_;
  for (Personality& p : personalities_) {
    if (sameIdentity(p.key, process)) {
      p.lastUse = uses_;
      return p.id;
    }
  }
  // Registering takes the identity once; a thread already acting for a process does not
  // switch again (its way back is that scope's).
  if (actingForProcess()) return -1;
  long id;
  {
    CredentialScope scope(process, CredentialScope::Creates::Nothing);
    if (scope.error() != 0) return -1;
    // The kernel records the credentials the thread has at this moment, so the call must stay
    // inside the scope.
    id = syscall(SYS_io_uring_register, fd_, IORING_REGISTER_PERSONALITY, nullptr, 0);
  }
  if (id < 0) return -1;
  // Makes room only once the new registration has succeeded, so a failure costs no cached
  // identity. With lastUse values 5, 9 and 7, the entry with 5 goes.
  if (personalities_.size() >= kPersonalities) {
    auto oldest = personalities_.begin();
    for (auto it = personalities_.begin(); it != personalities_.end(); ++it) {
      if (it->lastUse < oldest->lastUse) oldest = it;
    }
    syscall(SYS_io_uring_register, fd_, IORING_UNREGISTER_PERSONALITY, nullptr, oldest->id);
    personalities_.erase(oldest);
  }
  personalities_.push_back({keyOf(process), static_cast<int>(id), uses_});
  return static_cast<int>(id);
}

tl::expected<UniqueFd, int> Ring::openat2(const ProcessSnapshot& process, int dirfd,
                                          const char* path, const open_how& how) noexcept {
  if (!ready()) return tl::unexpected(EAGAIN);
  const int personality = personalityFor(process);
  if (personality < 0) return tl::unexpected(EAGAIN);

  const unsigned tail = *sqTail_;
  // The tail counts on without wrapping to the ring size; the mask picks the slot: tail 5 with
  // mask 1 gives slot 1.
  const unsigned index = tail & *sqMask_;
  io_uring_sqe* sqe = &sqes_[index];
  std::memset(sqe, 0, sizeof *sqe);
  sqe->opcode = IORING_OP_OPENAT2;
  sqe->fd = dirfd;
  sqe->addr = reinterpret_cast<std::uint64_t>(path);
  sqe->len = sizeof how;
  sqe->addr2 = reinterpret_cast<std::uint64_t>(&how);
  sqe->personality = static_cast<std::uint16_t>(personality);
  sqArray_[index] = index;
  // The release store publishes the filled entry: the kernel must not see the new tail before the
  // entry and its array slot.
  __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);

  // Waits for the one completion; an interrupted wait waits again, submitting what the kernel
  // has not taken yet.
  for (;;) {
    const unsigned head = *cqHead_;
    if (head != __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE)) {
      const int res = cqes_[head & *cqMask_].res;
      // Hands the slot back to the kernel, so the result has to be read first.
      __atomic_store_n(cqHead_, head + 1, __ATOMIC_RELEASE);
      if (res < 0) return tl::unexpected(-res);
      return UniqueFd(res);
    }
    // With tail 5, this is 1 while the kernel's head is 5 and 0 once it is 6, so a retry after a
    // signal does not submit the open twice.
    const unsigned pending = tail + 1 - __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE);
    if (syscall(SYS_io_uring_enter, fd_, pending, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 &&
        errno != EINTR) {
      // A ring that fails here is given up; the operation may still be in it.
      close();
      // close() resets fd_, so without this the next call would set up a new ring.
      unavailable_ = true;
      return tl::unexpected(EAGAIN);
    }
  }
}

thread_local Ring tRing;

}  // namespace

tl::expected<UniqueFd, int> openAsProcess(const ProcessSnapshot& process, int dirfd,
                                          const char* path, open_how how) noexcept {
  // __O_TMPFILE is the bare bit: O_TMPFILE also contains O_DIRECTORY, and testing for it would
  // turn away plain directory opens.
  if (how.flags & (O_CREAT | O_TRUNC | __O_TMPFILE)) return tl::unexpected(EAGAIN);
  // The kernel answers EAGAIN when the lookup cannot be completed from its caches, rather than
  // blocking on it. The flag is set on this function's own copy of how.
  how.resolve |= RESOLVE_CACHED;
  return tRing.openat2(process, dirfd, path, how);
}

}  // namespace tarn::platform
