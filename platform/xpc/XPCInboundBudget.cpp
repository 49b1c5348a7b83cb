/*
 * Keeps an account per user of the memory held by frames being received. take() either charges the
 * account or stores the caller's retry, and giveBack() lowers it and runs the stored retries,
 * which must call take() again. Bytes taken have to be given back with the same uid.
 */
#include "xpc/XPCInboundBudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tarn::platform {

XPCInboundBudget& XPCInboundBudget::shared() {
  // Never destroyed: connection threads may give bytes back while the process exits.
  static auto* budget = new XPCInboundBudget();
  return *budget;
}

std::size_t XPCInboundBudget::costOf(std::size_t frameBytes, std::size_t maxValues) {
  // With a limit of 65536 values, a 16 MiB frame costs 16 MiB plus 65536 * 64 bytes, 20 MiB in
  // all, so two fit in kBytesPerUser.
  const std::size_t values = std::min(frameBytes / 2 + 1, maxValues);
  return frameBytes + values * kDecodedValueBytes;
}

bool XPCInboundBudget::take(uid_t uid, std::size_t bytes, std::function<void()> retry) {
  if (uid == 0) return true;
  std::lock_guard lock(mutex_);
  Account& account = accounts_[uid];
  // An empty account admits any size; otherwise a cost above limit_ would wait forever.
  if (account.held == 0 || account.held + bytes <= limit_) {
    account.held += bytes;
    heldByAll_ += bytes;
    peakSinceTrim_ = std::max(peakSinceTrim_, heldByAll_);
    return true;
  }
  account.waiting.push_back(std::move(retry));
  return false;
}

void XPCInboundBudget::giveBack(uid_t uid, std::size_t bytes) {
  if (uid == 0) return;
  std::vector<std::function<void()>> waiting;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return;
    const std::size_t given = std::min(bytes, it->second.held);
    it->second.held -= given;
    heldByAll_ -= std::min(given, heldByAll_);
    waiting.swap(it->second.waiting);
    // Here waiting holds the retries just taken out; with some to run, the account stays.
    if (it->second.held == 0 && waiting.empty()) accounts_.erase(it);
    if (heldByAll_ == 0 && peakSinceTrim_ >= kTrimAfterBytes) {
      peakSinceTrim_ = 0;
      trim = true;
    }
  }
  // Run after the lock is released: a retry calls take(), which locks mutex_ again.
  for (auto& retry : waiting) retry();
  // After a burst: the decoded frames are gone, their pages stay with the allocator's arenas.
  if (trim) ::malloc_trim(0);
}

std::size_t XPCInboundBudget::held(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(uid);
  return it == accounts_.end() ? 0 : it->second.held;
}

}  // namespace tarn::platform
