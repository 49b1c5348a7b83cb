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
  // Frames up to this size are read without an account: one read's worth.
  static constexpr std::size_t kUncountedFrameBytes = 64 * 1024;
  static constexpr std::size_t kBytesPerUser = 40 * 1024 * 1024;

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
  mutable std::mutex mutex_;  // guards accounts_
  std::map<uid_t, Account> accounts_;
};

}  // namespace tarn::platform
