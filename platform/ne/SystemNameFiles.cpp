/*
 * Turns hosts-file and resolver-configuration text into addresses and names, and tells when such a
 * file has to be parsed again. Both parsers work on text alone: they cut it into lines, drop
 * comments, split words and give addresses one spelling, so that they compare as strings.
 * WatchedFile does the reading and keeps what it last saw behind a mutex.
 */
#include "ne/SystemNameFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace tarn::platform::ne {

std::optional<std::string> canonicalAddress(std::string_view text) {
  // The buffer starts zeroed and takes at most INET6_ADDRSTRLEN - 1 bytes, so the copy stays
  // terminated for inet_pton, which needs a C string.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  unsigned char raw[16];
  char out[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    // Parsing and printing again gives equal addresses one text: "2001:DB8:0::1" fails as IPv4,
    // parses as IPv6 and comes back as "2001:db8::1".
    if (inet_pton(family, buffer, raw) == 1 && inet_ntop(family, raw, out, sizeof out)) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

namespace {

// Upper case fails here, so the caller lower-cases the name first.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::vector<std::string> words(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> readHostsEntries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  forEachLine(text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 2) return;
    auto address = canonicalAddress(w[0]);
    std::string name = w[1];
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!address || !isHostName(name) || !seen.insert(*address).second) return;
    out.emplace_back(std::move(*address), std::move(name));
  });
  return out;
}

std::vector<std::string> readNameservers(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 2 || w[0] != "nameserver") return;
    // A scoped link-local server ("fe80::1%eth0") answers from the address without its zone.
    std::string_view address = w[1];
    if (auto percent = address.find('%'); percent != std::string_view::npos) {
      address = address.substr(0, percent);
    }
    if (auto canonical = canonicalAddress(address)) out.push_back(std::move(*canonical));
  });
  return out;
}

WatchedFile::Clock::time_point WatchedFile::nextLook() {
  std::lock_guard lock(mutex_);
  return read_ ? lastLook_ + kLookInterval : Clock::time_point::min();
}

std::optional<std::string> WatchedFile::changedText(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (read_ && now - lastLook_ < kLookInterval) return std::nullopt;
  lastLook_ = now;
  struct stat st {};
  // A failed stat counts as an all-zero one: a file that disappears differs from what was seen and
  // reads as empty once, and the next look finds it unchanged.
  if (::stat(path_.c_str(), &st) != 0) st = {};
  const bool same = read_ && st.st_ino == seen_.st_ino && st.st_dev == seen_.st_dev &&
                    st.st_size == seen_.st_size && st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec;
  if (same) return std::nullopt;
  read_ = true;
  // The stat kept is the one taken before the read, so a write that comes in between can still
  // show as a change at the next look.
  seen_ = st;
  std::ifstream in(path_);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

}  // namespace tarn::platform::ne
