#include "es/linux/SeccompFilter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "es/linux/KernelAbi.h"

namespace tarn::platform {
namespace {

using namespace linux_abi;

// Calls whose every use the supervisor answers.
constexpr int kNotifiedAlways[] = {
    // files
    SYS_open, SYS_openat, SYS_openat2, SYS_creat, SYS_mkdir, SYS_mkdirat, SYS_symlink,
    SYS_symlinkat, SYS_unlink, SYS_unlinkat, SYS_rmdir, SYS_rename, SYS_renameat, SYS_renameat2,
    SYS_link, SYS_linkat, SYS_truncate, SYS_chmod, SYS_fchmod, SYS_fchmodat, kSysFchmodat2,
    SYS_chown, SYS_fchown, SYS_lchown, SYS_fchownat, SYS_utime, SYS_utimes, SYS_utimensat,
    SYS_futimesat, SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, kSysSetxattrat, SYS_removexattr,
    SYS_lremovexattr, SYS_fremovexattr, kSysRemovexattrat, SYS_getxattr, SYS_lgetxattr,
    SYS_fgetxattr, kSysGetxattrat, SYS_listxattr, SYS_llistxattr, SYS_flistxattr, kSysListxattrat,
    SYS_getdents, SYS_getdents64, kSysFileSetattr,
    // programs
    SYS_execve, SYS_execveat,
    // signals
    SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo, SYS_pidfd_send_signal,
    // other processes
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd, SYS_pidfd_open, SYS_kcmp,
    SYS_process_madvise,
    // system
    SYS_mount, SYS_umount2, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_move_mount,
    SYS_open_tree, SYS_mount_setattr, kSysOpenTreeAttr, SYS_chroot, SYS_pivot_root, SYS_init_module,
    SYS_finit_module, SYS_clock_settime, SYS_settimeofday, SYS_clock_adjtime, SYS_adjtimex,
    // sockets
    SYS_connect, SYS_bind, SYS_sendmsg, SYS_sendmmsg};

constexpr int kIdentityCalls[] = {SYS_setuid,    SYS_setgid,    SYS_setreuid, SYS_setregid,
                                  SYS_setresuid, SYS_setresgid, SYS_setfsuid, SYS_setfsgid,
                                  SYS_setgroups, SYS_capset,    SYS_unshare,  SYS_setns};

// Refused by the filter itself: io_uring operations never pass seccomp, userfaultfd can stall
// the kernel's re-read of an argument, the rest reach past the file and process rules.
constexpr int kRefused[] = {SYS_io_uring_setup,    SYS_io_uring_enter, SYS_io_uring_register,
                            SYS_open_by_handle_at, SYS_userfaultfd,    SYS_bpf,
                            SYS_perf_event_open};

// Calls that act on another process only when their first argument names one (0 is self).
constexpr int kNotifiedWithPid[] = {
    SYS_prlimit64,          SYS_sched_setaffinity, SYS_sched_getaffinity, SYS_sched_setscheduler,
    SYS_sched_getscheduler, SYS_sched_setparam,    SYS_sched_getparam,    SYS_sched_rr_get_interval,
    SYS_sched_setattr,      SYS_sched_getattr};

// Priorities name a process, a process group or a user by integers the kernel reads as ints
// (a `which` of 1<<32 is PRIO_PROCESS to it): every use notifies, and the supervisor reads the
// arguments as the kernel does. None of them is frequent.
constexpr int kPriorityCalls[] = {SYS_getpriority, SYS_setpriority, SYS_ioprio_set};

// Kernel interfaces a session never uses: the user's keyring (a registry token kept there is
// the user's, not the session's) and file-access notification (whose events would hand the
// session descriptors of files the policy refuses it). They notify so that the refusal is
// audited.
constexpr int kRefusedAudited[] = {SYS_keyctl, SYS_add_key, SYS_request_key, SYS_fanotify_init,
                                   SYS_fanotify_mark};

// Terminal requests that push input into a terminal or act on the console: a session could
// type commands into the user's shell, which runs them after the session ends. The command
// word is an unsigned int to the kernel: only its low half is compared.
constexpr scmp_datum_t kRefusedTerminalRequests[] = {TIOCSTI, TIOCLINUX};
constexpr scmp_datum_t kLowHalf = 0xffffffffu;

// A descriptor's owner receives its SIGIO, or any signal F_SETSIG names, with the rights of the
// process that set the owner: naming a signal target. F_SETOWN takes the owner as an integer,
// which the supervisor judges; the forms that take it through memory (which another thread
// could change after the check) are refused.
constexpr scmp_datum_t kFcntlSetOwner = F_SETOWN;
constexpr scmp_datum_t kRefusedFcntlOwners[] = {F_SETOWN_EX};
constexpr scmp_datum_t kRefusedIoctlOwners[] = {FIOSETOWN, SIOCSPGRP};

struct CtxDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

tl::expected<void, std::string> add(scmp_filter_ctx ctx, uint32_t action, int nr,
                                    std::initializer_list<scmp_arg_cmp> args = {}) {
  int rc = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()),
                                  args.size() ? args.begin() : nullptr);
  if (rc < 0) {
    return tl::unexpected("seccomp rule for system call " + std::to_string(nr) +
                          " failed: " + std::to_string(-rc));
  }
  return {};
}

// socket() notifies unless it makes one of the sockets that always pass: a rule per shape of
// argument outside that set, since a rule compares each argument once.
tl::expected<void, std::string> addSocketRules(scmp_filter_ctx c) {
  std::vector<std::vector<scmp_arg_cmp>> notified;
  // Families other than AF_UNIX (1), AF_INET (2) and AF_INET6 (10).
  notified.push_back({SCMP_A0(SCMP_CMP_EQ, 0)});
  for (scmp_datum_t family = 3; family < AF_INET6; ++family) {
    notified.push_back({SCMP_A0(SCMP_CMP_EQ, family)});
  }
  notified.push_back({SCMP_A0(SCMP_CMP_GT, AF_INET6)});
  for (scmp_datum_t family : {AF_INET, AF_INET6}) {
    // Types other than SOCK_STREAM (1) and SOCK_DGRAM (2), flags aside: 0, 3, and 4 to 15.
    for (auto [mask, type] :
         {std::pair<scmp_datum_t, scmp_datum_t>{0xf, 0}, {0xf, 3}, {0xc, 4}, {0xc, 8}, {0xc, 12}}) {
      notified.push_back({SCMP_A0(SCMP_CMP_EQ, family), SCMP_A1(SCMP_CMP_MASKED_EQ, mask, type)});
    }
    // Protocols other than 0, IPPROTO_TCP (6) and IPPROTO_UDP (17).
    for (scmp_datum_t protocol = 1; protocol < IPPROTO_UDP; ++protocol) {
      if (protocol == IPPROTO_TCP) continue;
      notified.push_back({SCMP_A0(SCMP_CMP_EQ, family), SCMP_A2(SCMP_CMP_EQ, protocol)});
    }
    notified.push_back({SCMP_A0(SCMP_CMP_EQ, family), SCMP_A2(SCMP_CMP_GT, IPPROTO_UDP)});
  }
  for (const auto& comparisons : notified) {
    const int rc =
        seccomp_rule_add_array(c, SCMP_ACT_NOTIFY, SYS_socket,
                               static_cast<unsigned>(comparisons.size()), comparisons.data());
    if (rc < 0) return tl::unexpected("seccomp rule for socket failed: " + std::to_string(-rc));
  }
  return {};
}

}  // namespace

bool changesIdentity(int nr) noexcept {
  return std::find(std::begin(kIdentityCalls), std::end(kIdentityCalls), nr) !=
         std::end(kIdentityCalls);
}

tl::expected<SessionFilterProgram, std::string> buildSessionFilter() {
  std::unique_ptr<void, CtxDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return tl::unexpected(std::string("seccomp_init failed"));
  // A 32-bit int 0x80 call or an x32 call would pass unfiltered: kill the process instead.
  if (seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) < 0) {
    return tl::unexpected(std::string("seccomp bad-architecture action failed"));
  }
  scmp_filter_ctx c = ctx.get();
  for (int nr : kNotifiedAlways) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr); !r) return tl::unexpected(r.error());
  }
  for (int nr : kIdentityCalls) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr); !r) return tl::unexpected(r.error());
  }
  for (int nr : kRefused) {
    if (auto r = add(c, SCMP_ACT_ERRNO(EPERM), nr); !r) return tl::unexpected(r.error());
  }
  for (int nr : kNotifiedWithPid) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A0(SCMP_CMP_NE, 0)}); !r) {
      return tl::unexpected(r.error());
    }
  }
  for (int nr : kPriorityCalls) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr); !r) return tl::unexpected(r.error());
  }
  for (int nr : kRefusedAudited) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr); !r) return tl::unexpected(r.error());
  }
  if (auto r = add(c, SCMP_ACT_NOTIFY, SYS_fcntl,
                   {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, kFcntlSetOwner)});
      !r) {
    return tl::unexpected(r.error());
  }
  for (scmp_datum_t command : kRefusedFcntlOwners) {
    if (auto r = add(c, SCMP_ACT_ERRNO(EPERM), SYS_fcntl,
                     {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, command)});
        !r) {
      return tl::unexpected(r.error());
    }
  }
  for (scmp_datum_t request : kRefusedIoctlOwners) {
    if (auto r = add(c, SCMP_ACT_ERRNO(EPERM), SYS_ioctl,
                     {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, request)});
        !r) {
      return tl::unexpected(r.error());
    }
  }
  for (scmp_datum_t request : kRefusedTerminalRequests) {
    if (auto r = add(c, SCMP_ACT_ERRNO(EPERM), SYS_ioctl,
                     {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, request)});
        !r) {
      return tl::unexpected(r.error());
    }
  }
  // Signal number 0 only probes for existence.
  for (auto [nr, sigArg] : {std::pair{SYS_kill, 1u}, {SYS_tkill, 1u}, {SYS_tgkill, 2u}}) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr, {SCMP_CMP(sigArg, SCMP_CMP_NE, 0)}); !r) {
      return tl::unexpected(r.error());
    }
  }
  // Only attaching makes a tracer; every later request needs an attached tracee.
  for (scmp_datum_t request : {0 /* TRACEME */, 16 /* ATTACH */, 0x4206 /* SEIZE */}) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, SYS_ptrace, {SCMP_A0(SCMP_CMP_EQ, request)}); !r) {
      return tl::unexpected(r.error());
    }
  }
  if (auto r = add(c, SCMP_ACT_NOTIFY, SYS_sendto, {SCMP_A4(SCMP_CMP_NE, 0)}); !r) {
    return tl::unexpected(r.error());
  }
  // --- Sockets the network rules judge from their creation and their inbound connections ---
  // socket(): the supervisor refuses the families, types and protocols the rules cannot express
  // (raw and packet sockets, netlink beyond routing, other families). The frequent ones it only
  // lets pass, so they create without asking: unix sockets, and IP streams and datagrams of TCP,
  // UDP or the family's default protocol (a connect or send on them is judged). Each value
  // passes only as the exact register (any upper bits notify), as the supervisor would read it.
  // accept/accept4: an IP connection is judged inbound.
  if (auto r = addSocketRules(c); !r) return tl::unexpected(r.error());
  for (int nr : {SYS_accept, SYS_accept4}) {
    if (auto r = add(c, SCMP_ACT_NOTIFY, nr); !r) return tl::unexpected(r.error());
  }
  // --- end of the socket block ---
  // Told only so that the daemon stops keeping the executable of a process that may replace
  // it; the kernel reads the option as an int, so the upper bits do not count.
  if (auto r = add(c, SCMP_ACT_NOTIFY, SYS_prctl,
                   {SCMP_CMP(0, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, PR_SET_MM)});
      !r) {
    return tl::unexpected(r.error());
  }
  // A device node made in the project would open the raw disk: refuse block and character
  // devices; the other node types are creations the policy judges. The kernel itself rejects
  // any other file type.
  for (auto [nr, modeArg] : {std::pair{SYS_mknod, 1u}, {SYS_mknodat, 2u}}) {
    for (scmp_datum_t type : {S_IFCHR, S_IFBLK}) {
      if (auto r = add(c, SCMP_ACT_ERRNO(EPERM), nr,
                       {SCMP_CMP(modeArg, SCMP_CMP_MASKED_EQ, S_IFMT, type)});
          !r) {
        return tl::unexpected(r.error());
      }
    }
    for (scmp_datum_t type : {0, S_IFREG, S_IFIFO, S_IFSOCK}) {
      if (auto r =
              add(c, SCMP_ACT_NOTIFY, nr, {SCMP_CMP(modeArg, SCMP_CMP_MASKED_EQ, S_IFMT, type)});
          !r) {
        return tl::unexpected(r.error());
      }
    }
  }

  int memfd = memfd_create("tarn-session-filter", MFD_CLOEXEC);
  if (memfd < 0) return tl::unexpected(std::string("memfd_create failed"));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{memfd};
  if (int rc = seccomp_export_bpf(c, memfd); rc < 0) {
    return tl::unexpected("seccomp_export_bpf failed: " + std::to_string(-rc));
  }
  off_t size = lseek(memfd, 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) {
    return tl::unexpected(std::string("seccomp_export_bpf wrote no program"));
  }
  SessionFilterProgram program;
  program.instructions.resize(static_cast<size_t>(size) / sizeof(sock_filter));
  if (pread(memfd, program.instructions.data(), static_cast<size_t>(size), 0) != size) {
    return tl::unexpected(std::string("reading the filter program back failed"));
  }
  return program;
}

int installSessionFilter(const SessionFilterProgram& program) noexcept {
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program.instructions.size());
  prog.filter = const_cast<sock_filter*>(program.instructions.data());
  long fd =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
              SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

}  // namespace tarn::platform
