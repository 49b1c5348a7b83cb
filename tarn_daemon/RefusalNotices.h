#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::daemon {

// How often one kind of refusal of one session is told (to its terminal and the service log):
// while the filter is down, every connect of a busy session is refused for the same reason, and
// a line for each buried the terminal. Each is still audited.
class RefusalNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};
  // Kinds remembered at once; the oldest go first.
  static constexpr std::size_t kMaxKinds = 1024;

  // Whether this refusal is told now; if so, how many of its kind were not told since the last
  // that was.
  std::optional<std::size_t> admit(const std::string& session, std::string_view why,
                                   Clock::time_point now = Clock::now());

 private:
  struct Kind {
    Clock::time_point told;
    std::size_t untold = 0;
  };
  std::mutex mutex_;  // guards kinds_
  std::map<std::pair<std::string, std::string>, Kind, std::less<>> kinds_;
};

}  // namespace tarn::daemon
