#include "es/linux/ProcessInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {
namespace {

// The value after "Key:\t" in a status file, empty when absent.
std::string_view field(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

std::vector<std::uint64_t> numbers(std::string_view text, int base = 10) {
  std::vector<std::uint64_t> out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p >= end) break;
    std::uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v, base);
    if (ec != std::errc()) break;
    out.push_back(v);
    p = next;
  }
  return out;
}

std::optional<std::uint64_t> statField22(pid_t pid) {
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: count fields after the last ')'.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  // rest begins with field 3 (state); field 22 is the 20th from here.
  int index = 3;
  std::size_t at = 0;
  while (index < 22) {
    at = rest.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    ++index;
  }
  auto values = numbers(rest.substr(at, rest.find(' ', at) - at));
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::uint64_t initialUserNamespaceInode() {
  static const std::uint64_t inode = [] {
    struct stat st {};
    return stat("/proc/self/ns/user", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  }();
  return inode;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<pid_t> threadGroupOf(pid_t tid) {
  auto status = readSmallFile("/proc/" + std::to_string(tid) + "/status");
  if (!status) return std::nullopt;
  auto tgid = numbers(field(*status, "Tgid"));
  if (tgid.empty()) return std::nullopt;
  return static_cast<pid_t>(tgid.front());
}

std::optional<std::uint64_t> processStartTime(pid_t pid) { return statField22(pid); }

std::optional<ProcessSnapshot> readProcess(pid_t pidOrTid) {
  const std::string base = "/proc/" + std::to_string(pidOrTid);
  auto status = readSmallFile(base + "/status");
  if (!status) return std::nullopt;
  ProcessSnapshot s;
  auto tgid = numbers(field(*status, "Tgid"));
  auto ppid = numbers(field(*status, "PPid"));
  auto uids = numbers(field(*status, "Uid"));
  auto gids = numbers(field(*status, "Gid"));
  auto umask = numbers(field(*status, "Umask"), 8);
  auto caps = numbers(field(*status, "CapEff"), 16);
  if (tgid.empty() || ppid.empty() || uids.size() != 4 || gids.size() != 4) return std::nullopt;
  s.pid = static_cast<pid_t>(tgid[0]);
  s.ppid = static_cast<pid_t>(ppid[0]);
  s.ruid = static_cast<std::uint32_t>(uids[0]);
  s.euid = static_cast<std::uint32_t>(uids[1]);
  s.suid = static_cast<std::uint32_t>(uids[2]);
  s.fsuid = static_cast<std::uint32_t>(uids[3]);
  s.rgid = static_cast<std::uint32_t>(gids[0]);
  s.egid = static_cast<std::uint32_t>(gids[1]);
  s.sgid = static_cast<std::uint32_t>(gids[2]);
  s.fsgid = static_cast<std::uint32_t>(gids[3]);
  for (auto g : numbers(field(*status, "Groups"))) s.groups.push_back(static_cast<uint32_t>(g));
  if (!umask.empty()) s.umask = static_cast<std::uint32_t>(umask[0]);
  if (!caps.empty()) s.effectiveCapabilities = caps[0];
  struct stat ns {};
  s.initialUserNamespace = stat((base + "/ns/user").c_str(), &ns) == 0 &&
                           static_cast<std::uint64_t>(ns.st_ino) == initialUserNamespaceInode();

  const std::string processBase = "/proc/" + std::to_string(s.pid);
  auto start = statField22(s.pid);
  if (!start) return std::nullopt;
  std::uint32_t loginUid = 0xFFFFFFFFu;
  if (auto text = readSmallFile(processBase + "/loginuid")) {
    auto v = numbers(*text);
    if (!v.empty()) loginUid = static_cast<std::uint32_t>(v[0]);
  }
  s.token = {loginUid,
             s.euid,
             s.egid,
             s.ruid,
             s.rgid,
             static_cast<std::uint32_t>(s.pid),
             static_cast<std::uint32_t>(*start & 0xFFFFFFFFu),
             static_cast<std::uint32_t>(*start >> 32)};
  s.executable = readLink(processBase + "/exe");
  return s;
}

std::optional<ProcessToken> tokenOf(pid_t pid) {
  auto s = readProcess(pid);
  if (!s) return std::nullopt;
  return s->token;
}

}  // namespace tarn::platform
