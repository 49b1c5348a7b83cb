#include "xpc/XPCInboundBudget.h"

#include <algorithm>
#include <utility>

namespace tarn::platform {

XPCInboundBudget& XPCInboundBudget::shared() {
  // Never destroyed: connection threads may give bytes back while the process exits.
  static auto* budget = new XPCInboundBudget();
  return *budget;
}

bool XPCInboundBudget::take(uid_t uid, std::size_t bytes, std::function<void()> retry) {
  if (uid == 0) return true;
  std::lock_guard lock(mutex_);
  Account& account = accounts_[uid];
  if (account.held == 0 || account.held + bytes <= limit_) {
    account.held += bytes;
    return true;
  }
  account.waiting.push_back(std::move(retry));
  return false;
}

void XPCInboundBudget::giveBack(uid_t uid, std::size_t bytes) {
  if (uid == 0) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return;
    it->second.held -= std::min(bytes, it->second.held);
    waiting.swap(it->second.waiting);
    if (it->second.held == 0 && waiting.empty()) accounts_.erase(it);
  }
  for (auto& retry : waiting) retry();
}

std::size_t XPCInboundBudget::held(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(uid);
  return it == accounts_.end() ? 0 : it->second.held;
}

}  // namespace tarn::platform
