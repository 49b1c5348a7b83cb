#pragma once

// Files whose writing changes the system or another process rather than a file: the kernel's
// settings under /proc and /sys (a "|program" core pattern runs a program as root outside every
// session; so does a uevent helper), the SysRq trigger, and the files of a process under
// /proc/<pid>. A session never writes them whatever its file rules say, except the files of its
// own process and of the other filtered processes of its session.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::daemon {

struct SystemKnob {
  enum class Kind : std::uint8_t {
    KernelSetting,  // /proc/sys/**, /sys/**, and the rest of /proc outside process directories
    ProcessFile,    // /proc/<pid>/**
  };
  Kind kind = Kind::KernelSetting;
  pid_t pid = 0;  // ProcessFile: the pid or thread id the path names
};

// What a real, absolute path names when written; nothing for a path outside /proc and /sys.
std::optional<SystemKnob> systemKnob(std::string_view path) noexcept;

}  // namespace tarn::daemon
