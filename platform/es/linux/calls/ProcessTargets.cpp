/*
 * Turns a descriptor or a process group into pids and puts target processes to the decision. The
 * lookups read /proc as it stands at that moment and keep nothing between calls, so a process
 * found by one step may have exited before the next. Judging stops at the first refusal.
 */
#include "es/linux/calls/ProcessTargets.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace tarn::platform::calls {
namespace {

// Every process for which `matches` holds.
template <typename Matches>
std::vector<pid_t> processesWhere(const Matches& matches) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    // A name must be digits to its end: "self" fails to parse and "12x" stops at the x, so both
    // are skipped.
    if (ec != std::errc() || *p != '\0') continue;
    if (matches(pid)) out.push_back(pid);
  }
  closedir(dir);
  return out;
}

}  // namespace

FdProcess fdProcess(pid_t caller, int fd, bool procDirectories) {
  const std::string base = "/proc/" + std::to_string(caller);
  auto info = readSmallFile(base + "/fdinfo/" + std::to_string(fd));
  if (!info) return {};
  // The newline ties the match to the start of a line; with "Pid:" it makes the 5 characters
  // skipped below.
  std::size_t at = info->find("\nPid:");
  if (at != std::string::npos) {
    at += 5;
    while (at < info->size() && ((*info)[at] == '\t' || (*info)[at] == ' ')) ++at;
    long value = std::strtol(info->c_str() + at, nullptr, 10);
    if (value <= 0) return {FdProcess::Kind::Gone, 0};
    return {FdProcess::Kind::Process, static_cast<pid_t>(value)};
  }
  if (!procDirectories) return {};
  const std::string link = readLink(base + "/fd/" + std::to_string(fd));
  constexpr std::string_view kProc = "/proc/";
  if (link.size() <= kProc.size() || link.compare(0, kProc.size(), kProc) != 0) return {};
  pid_t pid = 0;
  const char* first = link.data() + kProc.size();
  const char* last = link.data() + link.size();
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || pid <= 0) return {};
  // "/proc/123" is used up by the number, while "/proc/123/fd" leaves "/fd" and ends as
  // NotAProcess.
  if (end == last) return {FdProcess::Kind::Process, pid};
  // The directory of a process that has exited reads as such; the kernel answers ESRCH.
  if (std::string_view(end, static_cast<std::size_t>(last - end)) == " (deleted)") {
    return {FdProcess::Kind::Gone, 0};
  }
  return {};
}

std::vector<pid_t> processesOf(pid_t pgrp, pid_t sender) {
  if (pgrp == 0) return processesWhere([&](pid_t pid) { return pid != 1 && pid != sender; });
  return processesWhere([&](pid_t pid) { return getpgid(pid) == pgrp; });
}

Answer judgeTargets(Call& c, Kind kind, const std::vector<pid_t>& targets, int signal) {
  for (pid_t target : targets) {
    auto tgid = threadGroupOf(target);
    // A thread id is resolved to its process first, so the caller's other threads count as the
    // caller.
    if (!tgid || *tgid == c.process.pid) continue;
    auto snapshot = readProcess(*tgid);
    if (!snapshot) continue;  // gone: the kernel answers ESRCH
    SyscallEvent e = c.event(kind);
    e.signal = signal;
    e.target = std::move(*snapshot);
    if (!c.decide(e)) return Answer::deny();
  }
  // Also the answer for an empty list or when every target has gone.
  return Answer::proceed();
}

}  // namespace tarn::platform::calls
