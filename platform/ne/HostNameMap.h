#pragma once

// Which host names the machine's DNS answers (and its hosts file) gave for which addresses, so a
// flow that only knows its remote address can be judged by the name the process connected to.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ne/SharedCounter.h"

namespace tarn::platform::ne {

class HostNameMap {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero-lifetime answer is used by the connect that follows it at once.
  static constexpr std::chrono::seconds kShortestLifetime{5};
  static constexpr std::chrono::seconds kLongestLifetime{7 * 24 * 3600};
  // Answers are kept for at most this many addresses, and this many names per address.
  static constexpr std::size_t kMaxAddresses = 65536;
  static constexpr std::size_t kMaxNamesPerAddress = 8;

  // Records that `name` resolved to `address` (an IPv4 or IPv6 text; anything else is ignored),
  // from `now` for `ttl`.
  void addAnswer(std::string_view address, std::string name, std::chrono::seconds ttl,
                 Clock::time_point now);
  // Replaces the fixed names (the hosts file): address text and name.
  void setStaticNames(const std::vector<std::pair<std::string, std::string>>& entries);

  // A name found for an address, and whether a DNS answer gave it (else the hosts file did) and
  // until when.
  struct Found {
    std::string name;
    bool answered = false;
    Clock::time_point expiry = Clock::time_point::max();
  };

  // The name of the most recent answer for `address` that is still live, else its fixed name.
  // An IPv4 address and its IPv4-mapped IPv6 form are one address. `epoch` receives the map's
  // epoch that the answer belongs to.
  std::optional<Found> find(std::string_view address, Clock::time_point now,
                            std::uint64_t* epoch = nullptr) const;
  std::optional<std::string> nameFor(std::string_view address, Clock::time_point now) const {
    auto found = find(address, now);
    return found ? std::optional(std::move(found->name)) : std::nullopt;
  }

  std::size_t addressCount() const;

  // The epoch moves whenever what `find` says of an address may have changed other than by an
  // answer expiring: an answer or fixed names taken in, or answers about to be (`answersComing`,
  // before they leave the kernel's queue). A verdict that named its epoch holds while it stays.
  void answersComing() noexcept { epoch_.advance(); }
  std::uint64_t epoch() const noexcept { return epoch_.value(); }
  // The epoch for another process to read (empty when it cannot be shared).
  UniqueFd epochFile() const { return epoch_.file(); }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Answer {
    std::string name;
    Clock::time_point expiry;
    std::uint64_t sequence = 0;  // later answers win
  };

  static std::optional<Key> keyOf(std::string_view address);
  void dropExpiredLocked(Clock::time_point now);

  mutable std::shared_mutex mutex_;  // guards everything below
  std::unordered_map<Key, std::vector<Answer>, KeyHash> answers_;
  std::unordered_map<Key, std::string, KeyHash> fixed_;
  std::uint64_t nextSequence_ = 1;
  SharedCounter epoch_;  // moved under the lock, apart from answersComing
};

}  // namespace tarn::platform::ne
