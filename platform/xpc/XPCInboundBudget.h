#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace tarn::platform {

// The memory that frames being received from one user's connections may hold at once. A large
// frame takes its announced size from its sender's account before more of it is read, and gives
// it back once it has been served; a connection that finds the account short waits, unread,
// until the user's other frames are done. One frame is always let in, so the largest frame
// allowed still passes. Root is not counted. Process-wide: a user has one account however many
// connections (or listeners) they use.
class XPCInboundBudget {
 public:
  // Frames up to this size are read without an account: a few times any everyday call.
  static constexpr std::size_t kUncountedFrameBytes = 16 * 1024;
  static constexpr std::size_t kBytesPerUser = 40 * 1024 * 1024;
  // What one decoded value may hold (its slot, its node or string, the allocator's headers); a
  // value takes at least two bytes of a frame's text.
  static constexpr std::size_t kDecodedValueBytes = 64;
  // Once this much was held by all users together, the memory freed after it is handed back to
  // the system when the last frame is served: freed pages otherwise stay with the process.
  static constexpr std::size_t kTrimAfterBytes = 16 * 1024 * 1024;

  // What a frame of `frameBytes` may cost while it is read and served: its text, and the values
  // it may carry (at most `maxValues`) once decoded.
  static std::size_t costOf(std::size_t frameBytes, std::size_t maxValues);

  static XPCInboundBudget& shared();

  explicit XPCInboundBudget(std::size_t bytesPerUser = kBytesPerUser) : limit_(bytesPerUser) {}

  // Takes `bytes` for `uid`, or keeps `retry` and runs it once some of the user's bytes are
  // given back (then try again).
  bool take(uid_t uid, std::size_t bytes, std::function<void()> retry);
  void giveBack(uid_t uid, std::size_t bytes);
  std::size_t held(uid_t uid) const;

 private:
  struct Account {
    std::size_t held = 0;
    std::vector<std::function<void()>> waiting;
  };
  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards what follows
  std::map<uid_t, Account> accounts_;
  std::size_t heldByAll_ = 0;
  std::size_t peakSinceTrim_ = 0;
};

}  // namespace tarn::platform
