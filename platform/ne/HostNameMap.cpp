/*
 * Keeps two tables under one key form for addresses: answers with a lifetime, and fixed names that
 * are replaced as a whole. A lookup prefers the newest live answer and falls back to the fixed
 * table. Writers take the lock exclusively and move the epoch before releasing it, so a reader
 * under the shared lock gets names and epoch that belong together. Expired answers are skipped by
 * lookups and erased only by later writes.
 */
#include "ne/HostNameMap.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarn::platform::ne {

// For an IPv4 key the first eight bytes are zero, so the hash is just the second half, which holds
// the whole address.
std::size_t HostNameMap::KeyHash::operator()(const Key& key) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + (a << 6) + (a >> 2)));
}

std::optional<HostNameMap::Key> HostNameMap::keyOf(std::string_view address) {
  if (address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, address.data(), address.size());
  Key key{};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    key[10] = key[11] = 0xFF;  // ::ffff:a.b.c.d
    std::memcpy(key.data() + 12, &v4, 4);
    return key;
  }
  if (inet_pton(AF_INET6, text, key.data()) == 1) return key;
  return std::nullopt;
}

void HostNameMap::addAnswer(std::string_view address, std::string name, std::chrono::seconds ttl,
                            Clock::time_point now) {
  const auto key = keyOf(address);
  if (!key || name.empty()) return;
  // A ttl of 0 becomes 5 seconds, and one of 30 days becomes 7 days.
  const auto lifetime = std::clamp(ttl, kShortestLifetime, kLongestLifetime);
  std::unique_lock lock(mutex_);
  // Only an address not yet in the table can make it grow, so a known one never costs another its
  // place.
  if (answers_.size() >= kMaxAddresses && !answers_.count(*key)) {
    dropExpiredLocked(now);
    if (answers_.size() >= kMaxAddresses) {
      // Still full of live answers: the one that ends soonest makes room.
      auto soonest = std::min_element(answers_.begin(), answers_.end(), [](auto& a, auto& b) {
        // An address lasts as long as its longest answer: with answers ending in 10 and 300
        // seconds it counts as 300.
        auto end = [](const std::vector<Answer>& v) {
          Clock::time_point latest{};
          for (const auto& x : v) latest = std::max(latest, x.expiry);
          return latest;
        };
        return end(a.second) < end(b.second);
      });
      answers_.erase(soonest);
    }
  }
  auto& list = answers_[*key];
  // Dropping the same name first lets a repeated answer return with a fresh expiry and the highest
  // sequence, instead of taking a second place.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Answer& a) { return a.name == name || a.expiry <= now; }),
             list.end());
  if (list.size() >= kMaxNamesPerAddress) {
    list.erase(std::min_element(list.begin(), list.end(), [](const Answer& a, const Answer& b) {
      return a.sequence < b.sequence;
    }));
  }
  list.push_back(Answer{std::move(name), now + lifetime, nextSequence_++});
  epoch_.advance();
}

void HostNameMap::setStaticNames(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::unordered_map<Key, std::string, KeyHash> fixed;
  for (const auto& [address, name] : entries) {
    // emplace keeps what is there, so the first entry for an address wins.
    if (auto key = keyOf(address); key && !name.empty()) fixed.emplace(*key, name);
  }
  std::unique_lock lock(mutex_);
  fixed_ = std::move(fixed);
  epoch_.advance();
}

std::optional<HostNameMap::Found> HostNameMap::find(std::string_view address, Clock::time_point now,
                                                    std::uint64_t* epoch) const {
  std::shared_lock lock(mutex_);
  // Read before the tables: if answersComing moves the epoch during the lookup, the caller holds
  // the older value and its result counts as outdated.
  if (epoch != nullptr) *epoch = epoch_.value();
  const auto key = keyOf(address);
  if (!key) return std::nullopt;
  if (auto it = answers_.find(*key); it != answers_.end()) {
    const Answer* latest = nullptr;
    for (const auto& a : it->second) {
      if (a.expiry > now && (latest == nullptr || a.sequence > latest->sequence)) latest = &a;
    }
    if (latest != nullptr) return Found{latest->name, true, latest->expiry};
  }
  if (auto it = fixed_.find(*key); it != fixed_.end()) {
    return Found{it->second, false, Clock::time_point::max()};
  }
  return std::nullopt;
}

std::size_t HostNameMap::addressCount() const {
  std::shared_lock lock(mutex_);
  return answers_.size();
}

// The caller holds the lock exclusively. Addresses left without answers go too, which is what
// frees room.
void HostNameMap::dropExpiredLocked(Clock::time_point now) {
  for (auto it = answers_.begin(); it != answers_.end();) {
    auto& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Answer& a) { return a.expiry <= now; }),
        list.end());
    it = list.empty() ? answers_.erase(it) : std::next(it);
  }
}

}  // namespace tarn::platform::ne
