#pragma once

// The network filter's allows that may be given again without asking it: per session, remote
// address, port and direction, with what each rests on (the filter's policy generation, the
// filter's names and a time bound). Only the caller can tell whether those still stand; this
// keeps the entries, bounded in number. Safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarn::daemon {

class FlowVerdictCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 4096;

  struct Key {
    std::string session;
    std::string address;
    std::uint16_t port = 0;
    bool inbound = false;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    std::uint64_t policyGeneration = 0;
    std::uint64_t watch = 0;  // the filter's names' watch (FlowClient::Verdict::watch)
    std::uint64_t namesEpoch = 0;
    Clock::time_point until;
    std::optional<std::string> reportedHost;  // absent: the filter did not report the flow
  };

  // The entry for `key` while `now` is before its end and it was given under
  // `policyGeneration`; a stale one is dropped.
  std::optional<Entry> find(const Key& key, std::uint64_t policyGeneration, Clock::time_point now);
  // Keeps `entry` for `key`; a full cache is emptied first (entries are cheap to learn again).
  void remember(Key key, Entry entry);
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace tarn::daemon
