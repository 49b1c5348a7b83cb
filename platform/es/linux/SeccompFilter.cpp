#include "es/linux/SeccompFilter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/if_bonding.h>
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
#include <utility>
#include <vector>

#include "es/linux/KernelAbi.h"
#include "es/linux/calls/CallTable.h"

namespace tarn::platform {
namespace {

using namespace linux_abi;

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

// Socket options that let a socket send from any address, not only this host's: a session
// could answer as a name server (whose answers name the addresses every session is judged by).
// Level and option are ints to the kernel.
constexpr std::pair<scmp_datum_t, scmp_datum_t> kRefusedSocketOptions[] = {
    {SOL_IP, IP_TRANSPARENT}, {SOL_IPV6, IPV6_TRANSPARENT}};

// A lease makes every other opener of the file wait for its holder, the daemon's own opens
// included (up to the lease-break time): refused.
constexpr scmp_datum_t kRefusedFcntlLeases[] = {F_SETLEASE};

// Kernel settings reached through a descriptor: interface, address, route, ARP, bridge and bond
// changes (through any socket, one of the host's network made before an unshare too), freezing a
// file system, the console, a terminal's line discipline. Refused in every session.
constexpr scmp_datum_t kRefusedSettingRequests[] = {SIOCADDRT,
                                                    SIOCDELRT,
                                                    SIOCRTMSG,
                                                    SIOCSIFLINK,
                                                    SIOCSIFFLAGS,
                                                    SIOCSIFADDR,
                                                    SIOCSIFDSTADDR,
                                                    SIOCSIFBRDADDR,
                                                    SIOCSIFNETMASK,
                                                    SIOCSIFMETRIC,
                                                    SIOCSIFMEM,
                                                    SIOCSIFMTU,
                                                    SIOCSIFNAME,
                                                    SIOCSIFHWADDR,
                                                    SIOCSIFENCAP,
                                                    SIOCSIFSLAVE,
                                                    SIOCADDMULTI,
                                                    SIOCDELMULTI,
                                                    SIOCSIFPFLAGS,
                                                    SIOCDIFADDR,
                                                    SIOCSIFHWBROADCAST,
                                                    SIOCSIFTXQLEN,
                                                    SIOCSIFMAP,
                                                    SIOCDARP,
                                                    SIOCSARP,
                                                    SIOCDRARP,
                                                    SIOCSRARP,
                                                    SIOCADDDLCI,
                                                    SIOCDELDLCI,
                                                    SIOCSIFBR,
                                                    SIOCSIFVLAN,
                                                    SIOCBONDENSLAVE,
                                                    SIOCBONDRELEASE,
                                                    SIOCBONDSETHWADDR,
                                                    SIOCBONDCHANGEACTIVE,
                                                    SIOCBRADDBR,
                                                    SIOCBRDELBR,
                                                    SIOCBRADDIF,
                                                    SIOCBRDELIF,
                                                    SIOCSMIIREG,
                                                    SIOCSHWTSTAMP,
                                                    SIOCWANDEV,
                                                    FIFREEZE,
                                                    FITHAW,
                                                    TIOCCONS,
                                                    TIOCSETD};

// Requests that change a file's flags (immutable, append-only, nodump, ...) through any
// descriptor of it, a read-only one too: heard and judged as a change of the file's flags.
constexpr scmp_datum_t kFlagRequests[] = {FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR};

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

// The rules of the calls whose treatment depends on their arguments (Filter::ByArguments).
tl::expected<void, std::string> addArgumentRules(scmp_filter_ctx c, int nr) {
  const auto each = [&](auto&& values, auto&& rule) -> tl::expected<void, std::string> {
    for (auto v : values) {
      if (auto r = rule(v); !r) return r;
    }
    return {};
  };
  switch (nr) {
    case SYS_fcntl: {
      if (auto r =
              add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, kFcntlSetOwner)});
          !r) {
        return r;
      }
      const auto refuse = [&](scmp_datum_t command) {
        return add(c, SCMP_ACT_ERRNO(EPERM), nr, {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, command)});
      };
      if (auto r = each(kRefusedFcntlOwners, refuse); !r) return r;
      return each(kRefusedFcntlLeases, refuse);
    }
    case SYS_ioctl: {
      const auto refuse = [&](scmp_datum_t request) {
        return add(c, SCMP_ACT_ERRNO(EPERM), nr, {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, request)});
      };
      if (auto r = each(kRefusedIoctlOwners, refuse); !r) return r;
      if (auto r = each(kRefusedSettingRequests, refuse); !r) return r;
      if (auto r = each(kRefusedTerminalRequests, refuse); !r) return r;
      return each(kFlagRequests, [&](scmp_datum_t request) {
        return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, request)});
      });
    }
    case SYS_setsockopt:
      return each(kRefusedSocketOptions, [&](const auto& option) {
        return add(c, SCMP_ACT_ERRNO(EPERM), nr,
                   {SCMP_A1(SCMP_CMP_MASKED_EQ, kLowHalf, option.first),
                    SCMP_A2(SCMP_CMP_MASKED_EQ, kLowHalf, option.second)});
      });
    // Signal number 0 only probes for existence.
    case SYS_kill:
    case SYS_tkill:
      return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A1(SCMP_CMP_NE, 0)});
    case SYS_tgkill:
      return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A2(SCMP_CMP_NE, 0)});
    // Only attaching makes a tracer; every later request needs an attached tracee.
    case SYS_ptrace: {
      constexpr scmp_datum_t kAttaching[] = {0 /* TRACEME */, 16 /* ATTACH */, 0x4206 /* SEIZE */};
      return each(kAttaching, [&](scmp_datum_t request) {
        return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A0(SCMP_CMP_EQ, request)});
      });
    }
    // Without an address a send goes where the socket is connected.
    case SYS_sendto:
      return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A4(SCMP_CMP_NE, 0)});
    // socket(): the supervisor refuses the families, types and protocols the rules cannot
    // express (raw and packet sockets, netlink beyond routing, other families). The frequent ones
    // it only lets pass, so they create without asking: unix sockets, and IP streams and
    // datagrams of TCP, UDP or the family's default protocol (a connect or send on them is
    // judged). Each value passes only as the exact register (any upper bits notify), as the
    // supervisor would read it.
    case SYS_socket:
      return addSocketRules(c);
    // Told only so that the daemon stops keeping the executable of a process that may replace
    // it; the kernel reads the option as an int, so the upper bits do not count.
    case SYS_prctl:
      return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_CMP(0, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, PR_SET_MM)});
    // The actions that only read the kernel's log (3, 9, 10) pass; the others change it or its
    // console. The kernel reads the action as an int.
    case SYS_syslog: {
      constexpr scmp_datum_t kChanging[] = {0, 1, 2, 4, 5, 6, 7, 8};
      return each(kChanging, [&](scmp_datum_t action) {
        return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A0(SCMP_CMP_MASKED_EQ, kLowHalf, action)});
      });
    }
    // A device node made in the project would open the raw disk: refuse block and character
    // devices; the other node types are creations the policy judges. The kernel itself rejects
    // any other file type.
    case SYS_mknod:
    case SYS_mknodat: {
      const unsigned modeArg = nr == SYS_mknod ? 1 : 2;
      constexpr scmp_datum_t kDevices[] = {S_IFCHR, S_IFBLK};
      constexpr scmp_datum_t kNodes[] = {0, S_IFREG, S_IFIFO, S_IFSOCK};
      if (auto r = each(kDevices,
                        [&](scmp_datum_t type) {
                          return add(c, SCMP_ACT_ERRNO(EPERM), nr,
                                     {SCMP_CMP(modeArg, SCMP_CMP_MASKED_EQ, S_IFMT, type)});
                        });
          !r) {
        return r;
      }
      return each(kNodes, [&](scmp_datum_t type) {
        return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_CMP(modeArg, SCMP_CMP_MASKED_EQ, S_IFMT, type)});
      });
    }
  }
  // Calls that act on another process only when their first argument names one (0 is self).
  if (calls::rowOf(nr).handler == calls::Handler::ProcessAccess) {
    return add(c, SCMP_ACT_NOTIFY, nr, {SCMP_A0(SCMP_CMP_NE, 0)});
  }
  return tl::unexpected("no argument rules for system call " + std::to_string(nr));
}

}  // namespace

bool changesIdentity(int nr) noexcept {
  return calls::rowOf(nr).handler == calls::Handler::Identity;
}

tl::expected<SessionFilterProgram, std::string> buildSessionFilter() {
  std::unique_ptr<void, CtxDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return tl::unexpected(std::string("seccomp_init failed"));
  // A 32-bit int 0x80 call or an x32 call would pass unfiltered: kill the process instead.
  if (seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) < 0) {
    return tl::unexpected(std::string("seccomp bad-architecture action failed"));
  }
  scmp_filter_ctx c = ctx.get();
  for (const calls::CallRow& row : calls::callTable()) {
    tl::expected<void, std::string> r;
    switch (row.filter) {
      case calls::Filter::Pass:
        continue;
      case calls::Filter::Notify:
        r = add(c, SCMP_ACT_NOTIFY, row.nr);
        break;
      case calls::Filter::Refuse:
        r = add(c, SCMP_ACT_ERRNO(EPERM), row.nr);
        break;
      case calls::Filter::ByArguments:
        r = addArgumentRules(c, row.nr);
        break;
    }
    if (!r) return tl::unexpected(r.error());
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
