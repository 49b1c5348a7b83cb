#pragma once

// Kernel interfaces that Debian 12's 6.1 headers lack while the running kernel (6.18) has them.

#include <linux/ioctl.h>
#include <linux/seccomp.h>
#include <linux/types.h>

#include <cstdint>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif
#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 4
#endif

namespace tarn::platform::linux_abi {

// The flag bit that makes an open a temporary file's. glibc's __O_TMPFILE includes O_DIRECTORY,
// so a test of it alone takes every directory open for one.
inline constexpr int kOpenTmpfileBit = 020000000;

// x86_64 numbers of system calls newer than the installed headers and libseccomp.
inline constexpr int kSysFchmodat2 = 452;
inline constexpr int kSysSetxattrat = 463;
inline constexpr int kSysGetxattrat = 464;
inline constexpr int kSysListxattrat = 465;
inline constexpr int kSysRemovexattrat = 466;
inline constexpr int kSysOpenTreeAttr = 467;
inline constexpr int kSysFileGetattr = 468;
inline constexpr int kSysFileSetattr = 469;

// pidfd_open's flag for a pidfd of one thread (6.9); pidfd_getfd then reads that thread's own
// descriptor table.
inline constexpr unsigned kPidfdThread = 00000200;  // O_EXCL

// The proc connector's subscription with an event filter (6.6): struct proc_input. Events
// that none of the listener's bits name are never sent to it.
struct ProcInput {
  std::uint32_t mcastOp;    // enum proc_cn_mcast_op
  std::uint32_t eventType;  // bits of enum proc_cn_event
};
inline constexpr std::uint32_t kProcEventFork = 0x00000001;
inline constexpr std::uint32_t kProcEventExec = 0x00000002;
inline constexpr std::uint32_t kProcEventExit = 0x80000000;

// struct xattr_args of setxattrat/getxattrat.
struct XattrArgs {
  __u64 value;
  __u32 size;
  __u32 flags;
};

// struct pidfd_info as of 6.15.
struct PidfdInfo {
  __u64 mask;
  __u64 cgroupid;
  __u32 pid;
  __u32 tgid;
  __u32 ppid;
  __u32 ruid;
  __u32 rgid;
  __u32 euid;
  __u32 egid;
  __u32 suid;
  __u32 sgid;
  __u32 fsuid;
  __u32 fsgid;
  __s32 exit_code;
};

inline constexpr __u64 kPidfdInfoPid = 1ULL << 0;
inline constexpr __u64 kPidfdInfoExit = 1ULL << 3;
inline constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

}  // namespace tarn::platform::linux_abi
