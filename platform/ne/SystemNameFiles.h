#pragma once

// The machine's own name files: the hosts file (fixed names of addresses) and the resolver
// configuration (the name servers whose answers are trusted), re-read when they change.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace tarn::platform::ne {

// Address and first name of each address in hosts-file text; the first line naming an address
// wins, as in a lookup of that address. Names are lower-cased; lines that do not parse are
// skipped.
std::vector<std::pair<std::string, std::string>> readHostsEntries(std::string_view text);

// The standard text of an IPv4 or IPv6 address, nothing for anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// The "nameserver" addresses of resolver-configuration text, in their standard textual form.
std::vector<std::string> readNameservers(std::string_view text);

// A small text file that is read again when it changed, looked at no more than once a second.
class WatchedFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLookInterval{1};

  explicit WatchedFile(std::string path) : path_(std::move(path)) {}

  // The file's text when it changed since the last call that returned one (the first call
  // returns it; a missing file reads as empty once), else nothing.
  std::optional<std::string> changedText(Clock::time_point now);
  const std::string& path() const noexcept { return path_; }
  // When a change is looked for next: until then `changedText` reports none.
  Clock::time_point nextLook();

 private:
  std::string path_;
  std::mutex mutex_;  // guards the fields below
  bool read_ = false;
  Clock::time_point lastLook_{};
  struct stat seen_ {};
};

}  // namespace tarn::platform::ne
