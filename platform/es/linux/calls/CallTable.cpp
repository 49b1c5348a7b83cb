/*
 * Decides, for each x86-64 system call number up to kLastCall, how the seccomp filter treats the
 * call, which daemon handler answers it when it is heard, on what ground the kernel may still run
 * it, how the caller's credentials are read, and why. The rows are written once in number order,
 * and build() spreads them at compile time into an array indexed by call number, filling the gaps
 * with placeholder rows. rowOf() is the bounded lookup into that array, and identityRead()
 * combines a row's credentials column with the open flags of the call at hand. Everything here is
 * constant data, so there is no start-up order to keep and no locking. The reason texts are string
 * views on literals, so they live as long as the program.
 */
#include "es/linux/calls/CallTable.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include "es/linux/KernelAbi.h"

namespace tarn::platform::calls {
namespace {

// Reasons shared by several rows.
constexpr std::string_view kHeld =
    "acts on a descriptor the process holds: its file or socket was judged when it was opened or "
    "made";
// Used by open, openat and creat, whose flags arrive in registers: what the daemon judged is what
// the kernel sees if the call goes on. openat2 must not share it, because its flags lie in a
// struct in the caller's memory that may change between the judgement and the kernel's read; that
// row is Kernel::Never with its own text. The three rows differ in credentials: creat has no flags
// to inspect and is listed as creating outright, while the other two are settled per call by
// identityRead().
constexpr std::string_view kOpen =
    "opened by the daemon with the caller's credentials and installed (ADDFD); beneath the read "
    "floor a read-only open, and an O_PATH lookup (no access to data), go on in the kernel: flags "
    "are registers";
// Goes with Filter::Pass and Kernel::Metadata, so the daemon does not hear these calls and no
// handler can correct a wrong choice. Reading extended attributes is kept out of this group:
// getxattr, listxattr and their variants are heard under kOnJudgedFile. fstat and fstatfs carry
// kHeld instead, since they start from a descriptor and not from a path.
constexpr std::string_view kMetadata =
    "reads status or names, which the rules do not judge (the data behind them needs a judged "
    "open)";
// Goes with Filter::Pass, Handler::None and Kernel::OwnState. The scheduling calls found here,
// such as sched_yield and sched_get_priority_max, take no pid; relatives that do take one, such as
// sched_setparam, are listed under kScheduling and may be heard. Turning one of these rows into
// Filter::Notify also means naming a handler, as the other Notify rows do.
constexpr std::string_view kOwn =
    "acts on the caller itself: its memory, threads, signal state, limits or scheduling";
// Used by chdir and fchdir. Threads can share one working directory, so a chdir in one thread
// changes what a relative path means in another whose open is being judged at that moment. Were
// the calls passed unheard, the daemon could go on resolving "a.txt" against a directory the
// caller has already left. umask has the same handler, Handler::SharedFsChange, for the same kind
// of shared state, but with its own text.
constexpr std::string_view kWorkingDirectory =
    "heard only so that a working directory kept for relative paths is not trusted while it may "
    "be changing; goes on: it changes the caller's own directory, whose every later use is judged";
// Goes with Filter::Pass and Kernel::NewObject, for pipes, socket pairs, event and timer
// descriptors, epoll sets and memory files. What is done later with such a descriptor mostly falls
// under kHeld, which passes too, so its making is the last point where a judgement could be
// placed. A call whose descriptor leads to a process, such as pidfd_open, is therefore heard and
// does not use this text.
constexpr std::string_view kNewObject =
    "makes a descriptor of the caller's own that reaches no file or process";
// Goes with Filter::Refuse and Handler::None: the filter alone answers and the daemon is not
// asked. The family is refused whole, twelve rows in three places: 29 to 31, 64 to 71, and
// semtimedop on its own at 220. Whoever changes the treatment of one of them has to look at all
// three places, since semtimedop does what semop does with a timeout added.
constexpr std::string_view kSysvIpc =
    "refused by the filter: System V shared memory, semaphores and queues are named by keys and "
    "ids every process of the machine shares, so they reach objects of processes outside the "
    "session (an IPC namespace of the session's own would need a right an ordinary user's session "
    "does not have)";
// The second half of the text is for calls that accept the pid of another process, such as
// getpgid, getsid, capget and ioprio_get. They only read, so they pass without a handler. The
// calls that set the same things are treated differently: capset goes to Handler::Identity and
// ioprio_set to Handler::Priority. getpriority is an exception among the reads, being heard under
// kPriority.
constexpr std::string_view kOwnIdentity =
    "reads the identity or state of the caller, or what the kernel shows of another process to "
    "anyone";
// Used by accept and accept4. Who is connecting is known only once the connection has been
// accepted, so the daemon has to do the accepting itself to have a peer to judge before it
// installs the descriptor. Kernel::Never follows from that: a call continued in the kernel would
// hand the caller a connection nobody had looked at.
constexpr std::string_view kAccept =
    "accepted by the daemon on its duplicate and installed; an IP connection is judged inbound";
// Used by sendmsg and sendmmsg, which are always heard because their destination sits in a message
// header in memory, where a seccomp filter cannot look. sendto has its address pointer in a
// register, so the filter can let the form without an address through; its Kernel::Never speaks of
// the heard form only. The daemon's own copy matters: a destination judged in the caller's memory
// could be different by the time the kernel read it again.
constexpr std::string_view kSend =
    "sent by the daemon on its duplicate with its copy of the message, a datagram's destination "
    "judged, a stream's send waited for where it blocks";
// Covers clone, fork, vfork and clone3 on one side, wait4 and waitid on the other. They can pass
// unheard because a seccomp filter is carried over to children by the kernel, so a new process is
// under the same table from its first call. clone3 keeps its arguments in memory, which does not
// matter here since none of them is judged.
constexpr std::string_view kChild = "makes a child or waits for one; a child inherits the filter";
// Used by execve and execveat, the two rows with Kernel::ExecChecked. Interpreters are judged
// along with the script because a file starting with "#!/bin/sh" really runs /bin/sh. As the
// kernel reads path and arguments a second time from memory the caller can still change, the
// approval alone proves nothing about what runs. The comparison afterwards closes that gap, and it
// has to come before the first heard call of the new program is answered; answering earlier would
// grant requests to a program that was not approved.
constexpr std::string_view kExec =
    "judged with a script's interpreters, then carried out by the kernel (no process can exec for "
    "another), which reads path and arguments again: before any call of the new program is "
    "answered, its executable and arguments are checked against the approval, and a process "
    "running anything else is killed";
// Goes with Filter::Pass and Kernel::OwnState. The calls that change the same things are rows of
// their own and are heard: settimeofday and clock_settime beside gettimeofday and clock_gettime,
// sethostname beside uname. Clock reads are usually served by the vDSO without entering the kernel
// at all, so a filter would not see most of them in any case.
constexpr std::string_view kQuery =
    "reads what every process may read: clocks, system and kernel information";
// Goes with Handler::Attributes, Kernel::Never and kept credentials. Acting through a descriptor
// ties the change to the file that was judged: a rename or a swapped symbolic link after the
// judgement cannot turn it to another file. The descriptor forms, such as fchmod and fsetxattr,
// are here as well, since fchmod works even on a descriptor opened for reading only, so the
// earlier open says nothing about such a change. ftruncate needs a descriptor open for writing and
// stays under kHeld.
constexpr std::string_view kOnJudgedFile =
    "performed by the daemon on the judged file (its own descriptor of it) with the caller's "
    "credentials";
// Used by getdents and getdents64. A duplicate shares its file position with the original, so the
// daemon's read also moves the caller's position, and the caller's next call goes on where this
// one ended. That position is what ties calls together: a large directory read in five calls is
// judged at the first, and the other four continue it. A caller that rewinds to the start after
// reading some entries is no longer where the last call stopped, and so begins a new listing.
constexpr std::string_view kListing =
    "read by the daemon from its duplicate of the descriptor, beneath the read floor too (the "
    "floor is checked when a directory is opened, and a session may hold one it never opened); "
    "judged once per listing: a call going on in the same directory from where the listing's "
    "last call left it continues that listing";
// Used by the rename, unlink and rmdir calls, which go to Handler::Names. They take away or move a
// name and give no file a new mode, so their rows ask for Credentials::Kept without the umask.
// Working from the judged directory, and not from the path again, keeps the act in the place that
// was judged even if a parent directory is renamed meanwhile.
constexpr std::string_view kOnJudgedDirectory =
    "performed by the daemon on the judged directory with the caller's credentials";
// Used by mkdir, mkdirat, symlink and symlinkat, with Credentials::KeptWithUmask. The umask is
// needed because the daemon does the making, and the kernel would otherwise apply the daemon's
// own: mkdir with mode 0777 under a caller's umask of 022 has to give 0755. mknod and mknodat have
// a text of their own, as the filter turns device nodes away before the daemon hears of the
// others.
constexpr std::string_view kMadeInDirectory =
    "made by the daemon in the judged directory with the caller's credentials";
// Used by link and linkat. Two things are judged, the existing file and the directory that gets
// the new name, because a link makes the same file reachable under another path. The file keeps
// the mode it has, so no umask is needed and the rows say Credentials::Kept.
constexpr std::string_view kLinked =
    "performed by the daemon on the judged file and directory with the caller's credentials";
// Goes with Filter::Notify, Handler::KernelInterface and Kernel::Never. Filter::Refuse would stop
// these calls just as well and spare the round trip to the daemon, but then the daemon would not
// hear of the attempt and could not record it. Changing such a row to Refuse therefore loses the
// audit entry, not the refusal.
constexpr std::string_view kKernelSetting =
    "a kernel setting: refused in every session, and heard so that the refusal is audited";
// Used by the calls that set user and group ids, groups and capabilities, and by unshare and
// setns. They look like candidates for Filter::Pass because nothing is judged and the kernel
// decides whether the change is allowed, but they must stay heard. If a process running as root
// called setuid(1000) unheard, a daemon still holding the old identity would carry out the next
// rename or mkdir with the rights of uid 0.
constexpr std::string_view kIdentityChange =
    "heard only so that the daemon drops what it keeps of the caller's identity; goes on unjudged";
// The order is what counts: pidfd first, judgement second, signal last. A pid can be given to a
// new process once the old one is gone, while a pidfd stays with the process it was opened for, so
// the process judged is the process signalled. One kill can have several targets, since a pid of 0
// or a negative one names a group. tkill carries a bare thread id; tgkill and rt_tgsigqueueinfo
// also carry the thread group that the last clause asks for.
constexpr std::string_view kSignalHeld =
    "judged per target and sent by the daemon through a pidfd it opened before the judgement; a "
    "missing target is answered ESRCH; only a signal to the caller itself (its process, or a "
    "thread named with its thread group) goes on in the kernel";
// Goes with Filter::Pass and Kernel::NoSuchCall. Passing gives the program the kernel's own
// ENOSYS, which is what code probing for a call expects, without a trip to the daemon. These
// numbers keep a row so that they have a name; a number without a row gets a different text from
// build().
constexpr std::string_view kGone = "no longer in the kernel: it answers ENOSYS";
// Goes with Filter::ByArguments, Handler::ProcessAccess and Kernel::CallerOnly. The filter sees
// the pid register and can compare it with 0, but it has no way to know the caller's own pid, so a
// process that passes its own number is heard and then let go on. The second check after a read is
// needed because the process may end during the call: the value returned could then belong to
// whichever process received the pid, and must not be reported as that of the judged one.
constexpr std::string_view kScheduling =
    "pid 0 (the caller) passes and the caller's own pid or thread goes on; another thread or "
    "process is judged, and the call made by the daemon as the process, through a pidfd it holds "
    "and checks running right before (and after, for what the call reads): a pid is another "
    "process's once the judged one is gone";
// Stricter than kScheduling because there the daemon can stand in for the process and here it
// cannot. For a process with pid 500, prlimit64 goes on with 0 or 500 and is refused with 501.
// process_vm_readv and process_vm_writev are heard whatever the pid is, while migrate_pages,
// move_pages and prlimit64 are sorted by the filter first. kcmp names two processes and so has its
// own text.
constexpr std::string_view kCallerOnlyPid =
    "goes on only where the pid names the caller itself (0, its pid or its thread); another is "
    "refused: the pid could name another process by the time the kernel looks, and the daemon "
    "cannot make the call for the process (the kernel checks the caller's real ids)";
// Used by getpriority, setpriority and ioprio_set, which take a kind and an id: the same id means
// a process, a process group or a user depending on the kind. An id of 0 is therefore not enough
// to recognise the caller, since with the group kind it means the caller's whole group. A group is
// refused, not judged member by member, because the kernel works out the members when the call
// runs. ioprio_get passes, under kOwnIdentity.
constexpr std::string_view kPriority =
    "one process: the caller goes on, another is judged and set or read by the daemon as for the "
    "scheduling calls; a process group or a user is refused (it may gain processes outside the "
    "session by the time the kernel looks)";
// Shared by rows of two handlers: Handler::System for mounts, changes of root, setting the clock
// and loading modules, and Handler::KernelInterface for keys and fanotify. All of them are
// Filter::Notify with Kernel::Never. The difference from a Filter::Refuse row lies in who answers:
// here the daemon does, so it knows of the attempt.
constexpr std::string_view kRefusedAudited =
    "always refused, and heard so that the refusal is audited";
// Used by adjtimex and clock_adjtime, which both query and set through one struct: its modes field
// says which, and 0 means a query. That field is in memory, so the filter cannot tell the two
// apart and every such call is heard. A query is answered from the daemon's own call because a
// continued one would read the struct again, and modes might no longer be 0. settimeofday and
// clock_settime are there to set, and fall under kRefusedAudited.
constexpr std::string_view kClock =
    "a change of the clock is refused and audited; a query is answered from the daemon's own call";
// Covers the six calls from 240 to 245 with Filter::Refuse and Handler::None. Refusing mq_open
// alone would stop new queues from being opened, but a descriptor of a queue inherited from before
// the filter was in place could still be used; with the send, receive, notify and attribute calls
// refused too, it cannot be used through them either.
constexpr std::string_view kPosixQueues =
    "refused by the filter: POSIX message queues are named in one space every process of the "
    "machine shares, so they reach queues of processes outside the session";
// Used by inotify_init and inotify_init1. The descriptor by itself watches nothing; paths are
// added with inotify_add_watch, which has its own row under Kernel::Metadata. fanotify is another
// matter, as its events can carry open descriptors of files, and its two calls are refused under
// kRefusedAudited.
constexpr std::string_view kWatch = "makes a watch descriptor of the caller's own";
// Used by perf_event_open and bpf, with Filter::Refuse. No argument is looked at, so there is no
// form of these calls that gets through, and the daemon does not hear of them. open_by_handle_at
// is refused in the same way but says in its own text which rule it would avoid.
constexpr std::string_view kPastRules = "reaches past the file and process rules";
// Covers the three calls from 425 to 427. The kernel takes ring operations from memory shared with
// the program, not from system call entries, so an openat queued in a ring would not meet the
// openat row or its handler. Setup, enter and register are refused together, so a ring descriptor
// received from elsewhere is of no use through these calls.
constexpr std::string_view kIoUring = "io_uring operations never pass the filter";
// Used by pidfd_getfd and process_madvise. A descriptor number can be made to refer to something
// else by another thread of the caller, with dup2 for instance, between the judgement and the act.
// The daemon's duplicate cannot be changed that way, so judging and acting both use it and the
// rows are Kernel::Never. pidfd_send_signal follows the same scheme under Handler::Signal.
constexpr std::string_view kPidfdTarget =
    "judged on the process the daemon's duplicate of the pidfd refers to, and carried out by the "
    "daemon through that duplicate with the kernel's own check of the process's right";

// The calls the kernel has, by number; the numbers between them are no call.
constexpr CallRow kCalls[] = {
    {0, "read", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {1, "write", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {2, "open", Filter::Notify, Handler::Open, Kernel::ReadFloor, Credentials::KeptUnlessCreating,
     kOpen},
    {3, "close", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {4, "stat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {5, "fstat", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {6, "lstat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {7, "poll", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {8, "lseek", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {9, "mmap", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {10, "mprotect", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {11, "munmap", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {12, "brk", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {13, "rt_sigaction", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {14, "rt_sigprocmask", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {15, "rt_sigreturn", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {16, "ioctl", Filter::ByArguments, Handler::Attributes, Kernel::HeldDescriptor,
     Credentials::Kept,
     "acts on a held descriptor; a change of a file's flags is judged and performed by the daemon "
     "on its duplicate; owner requests (a signal target named through memory), kernel settings "
     "(network interfaces and routes, freezing, the console, line disciplines), TIOCSTI and "
     "TIOCLINUX are refused by the filter"},
    {17, "pread64", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {18, "pwrite64", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {19, "readv", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {20, "writev", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {21, "access", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {22, "pipe", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh, kNewObject},
    {23, "select", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {24, "sched_yield", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {25, "mremap", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {26, "msync", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {27, "mincore", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {28, "madvise", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {29, "shmget", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {30, "shmat", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {31, "shmctl", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {32, "dup", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {33, "dup2", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {34, "pause", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {35, "nanosleep", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {36, "getitimer", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {37, "alarm", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {38, "setitimer", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {39, "getpid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {40, "sendfile", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {41, "socket", Filter::ByArguments, Handler::SocketMaking, Kernel::PlainValues,
     Credentials::Afresh,
     "unix, TCP and UDP sockets pass; others are refused, and a routing netlink socket is made by "
     "the daemon for a process that administers the network; family, type and protocol are "
     "registers"},
    {42, "connect", Filter::Notify, Handler::Connect, Kernel::Never, Credentials::Kept,
     "connected by the daemon on its duplicate of the socket to its copy of the address, judged "
     "where it names a file or a host"},
    {43, "accept", Filter::Notify, Handler::Accept, Kernel::Never, Credentials::Afresh, kAccept},
    {44, "sendto", Filter::ByArguments, Handler::Send, Kernel::Never, Credentials::Kept,
     "with an address: sent by the daemon on its duplicate, as sendmsg; without an address a send "
     "names no destination, and goes to the kernel unheard"},
    {45, "recvfrom", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {46, "sendmsg", Filter::Notify, Handler::Send, Kernel::Never, Credentials::Kept, kSend},
    {47, "recvmsg", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {48, "shutdown", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {49, "bind", Filter::Notify, Handler::Bind, Kernel::Never, Credentials::Afresh,
     "bound by the daemon on its duplicate with its copy of the address, with the caller's "
     "credentials (a unix socket's name judged as a file made); no IP socket takes port 53 where "
     "it could answer as one of the machine's name servers"},
    {50, "listen", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {51, "getsockname", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {52, "getpeername", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {53, "socketpair", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {54, "setsockopt", Filter::ByArguments, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh,
     "acts on a held socket; IP_TRANSPARENT and IPV6_TRANSPARENT (sending from any address, a "
     "name server's among them) are refused by the filter: level and option are registers"},
    {55, "getsockopt", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {56, "clone", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {57, "fork", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {58, "vfork", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {59, "execve", Filter::Notify, Handler::Exec, Kernel::ExecChecked, Credentials::Kept, kExec},
    {60, "exit", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {61, "wait4", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {62, "kill", Filter::ByArguments, Handler::Signal, Kernel::CallerOnly, Credentials::Afresh,
     kSignalHeld},
    {63, "uname", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kQuery},
    {64, "semget", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {65, "semop", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {66, "semctl", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {67, "shmdt", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {68, "msgget", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {69, "msgsnd", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {70, "msgrcv", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {71, "msgctl", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kSysvIpc},
    {72, "fcntl", Filter::ByArguments, Handler::SignalOwner, Kernel::CallerOnly,
     Credentials::Afresh,
     "F_SETOWN goes on for no owner or the caller itself, and is refused for another process or a "
     "group (the kernel looks the pid up again, and an owner keeps the identity of who set it, so "
     "the daemon cannot set one for the process); F_SETOWN_EX and F_SETLEASE (which would make "
     "the daemon's own opens wait) refused; every other command acts on a held descriptor"},
    {73, "flock", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {74, "fsync", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {75, "fdatasync", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {76, "truncate", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {77, "ftruncate", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {78, "getdents", Filter::Notify, Handler::Listing, Kernel::Never, Credentials::Kept, kListing},
    {79, "getcwd", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {80, "chdir", Filter::Notify, Handler::SharedFsChange, Kernel::OwnState, Credentials::Kept,
     kWorkingDirectory},
    {81, "fchdir", Filter::Notify, Handler::SharedFsChange, Kernel::OwnState, Credentials::Kept,
     kWorkingDirectory},
    {82, "rename", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {83, "mkdir", Filter::Notify, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     kMadeInDirectory},
    {84, "rmdir", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {85, "creat", Filter::Notify, Handler::Open, Kernel::ReadFloor, Credentials::KeptWithUmask,
     kOpen},
    {86, "link", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept, kLinked},
    {87, "unlink", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {88, "symlink", Filter::Notify, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     kMadeInDirectory},
    {89, "readlink", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {90, "chmod", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {91, "fchmod", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {92, "chown", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {93, "fchown", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {94, "lchown", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {95, "umask", Filter::Notify, Handler::SharedFsChange, Kernel::PlainValues, Credentials::Kept,
     "heard only so that the umask kept for creates is not trusted while it may be changing; "
     "goes on with its one integer"},
    {96, "gettimeofday", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kQuery},
    {97, "getrlimit", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {98, "getrusage", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {99, "sysinfo", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kQuery},
    {100, "times", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {101, "ptrace", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh,
     "TRACEME is judged on the parent, which the kernel takes itself (no pid); attaching to a pid "
     "(ATTACH, SEIZE) is refused: only the caller can become the tracer, and the pid could name "
     "another process by the time the kernel looks; every later request needs an attached "
     "tracee"},
    {102, "getuid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {103, "syslog", Filter::ByArguments, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh,
     "actions that change the kernel's log are refused and audited; reading it passes"},
    {104, "getgid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {105, "setuid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {106, "setgid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {107, "geteuid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {108, "getegid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {109, "setpgid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {110, "getppid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {111, "getpgrp", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {112, "setsid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {113, "setreuid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {114, "setregid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {115, "getgroups", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {116, "setgroups", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {117, "setresuid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {118, "getresuid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {119, "setresgid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {120, "getresgid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {121, "getpgid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {122, "setfsuid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {123, "setfsgid", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {124, "getsid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {125, "capget", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {126, "capset", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {127, "rt_sigpending", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {128, "rt_sigtimedwait", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {129, "rt_sigqueueinfo", Filter::Notify, Handler::Signal, Kernel::CallerOnly,
     Credentials::Afresh, kSignalHeld},
    {130, "rt_sigsuspend", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {131, "sigaltstack", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {132, "utime", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {133, "mknod", Filter::ByArguments, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     "device nodes refused by the filter; other nodes made by the daemon in the judged directory"},
    {134, "uselib", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {135, "personality", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {136, "ustat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {137, "statfs", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {138, "fstatfs", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {139, "sysfs", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kQuery},
    {140, "getpriority", Filter::Notify, Handler::Priority, Kernel::CallerOnly, Credentials::Afresh,
     kPriority},
    {141, "setpriority", Filter::Notify, Handler::Priority, Kernel::CallerOnly, Credentials::Afresh,
     kPriority},
    {142, "sched_setparam", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {143, "sched_getparam", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {144, "sched_setscheduler", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {145, "sched_getscheduler", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {146, "sched_get_priority_max", Filter::Pass, Handler::None, Kernel::OwnState,
     Credentials::Afresh, kOwn},
    {147, "sched_get_priority_min", Filter::Pass, Handler::None, Kernel::OwnState,
     Credentials::Afresh, kOwn},
    {148, "sched_rr_get_interval", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {149, "mlock", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {150, "munlock", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {151, "mlockall", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {152, "munlockall", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {153, "vhangup", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {154, "modify_ldt", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {155, "pivot_root", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {156, "_sysctl", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {157, "prctl", Filter::ByArguments, Handler::ExecutableChange, Kernel::PlainValues,
     Credentials::Afresh,
     "PR_SET_MM is heard so that the daemon stops keeping an executable the process may replace; "
     "every other option acts on the caller"},
    {158, "arch_prctl", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {159, "adjtimex", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh, kClock},
    {160, "setrlimit", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {161, "chroot", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {162, "sync", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     "writes dirty data of every file system back; changes nothing a rule names"},
    {163, "acct", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {164, "settimeofday", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {165, "mount", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {166, "umount2", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {167, "swapon", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {168, "swapoff", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {169, "reboot", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {170, "sethostname", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {171, "setdomainname", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {172, "iopl", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {173, "ioperm", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {174, "create_module", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {175, "init_module", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {176, "delete_module", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {177, "get_kernel_syms", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {178, "query_module", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {179, "quotactl", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kKernelSetting},
    {180, "nfsservctl", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {181, "getpmsg", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {182, "putpmsg", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {183, "afs_syscall", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {184, "tuxcall", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {185, "security", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {186, "gettid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {187, "readahead", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {188, "setxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {189, "lsetxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {190, "fsetxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {191, "getxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {192, "lgetxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {193, "fgetxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {194, "listxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {195, "llistxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {196, "flistxattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {197, "removexattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {198, "lremovexattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {199, "fremovexattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {200, "tkill", Filter::ByArguments, Handler::Signal, Kernel::CallerOnly, Credentials::Afresh,
     kSignalHeld},
    {201, "time", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kQuery},
    {202, "futex", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {203, "sched_setaffinity", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {204, "sched_getaffinity", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {205, "set_thread_area", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {206, "io_setup", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {207, "io_destroy", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {208, "io_getevents", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {209, "io_submit", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {210, "io_cancel", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {211, "get_thread_area", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {212, "lookup_dcookie", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {213, "epoll_create", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {214, "epoll_ctl_old", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {215, "epoll_wait_old", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh,
     kGone},
    {216, "remap_file_pages", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     "rearranges the caller's own mapping of a file it mapped"},
    {217, "getdents64", Filter::Notify, Handler::Listing, Kernel::Never, Credentials::Kept,
     kListing},
    {218, "set_tid_address", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {219, "restart_syscall", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {220, "semtimedop", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kSysvIpc},
    {221, "fadvise64", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {222, "timer_create", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {223, "timer_settime", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {224, "timer_gettime", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {225, "timer_getoverrun", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {226, "timer_delete", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {227, "clock_settime", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {228, "clock_gettime", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kQuery},
    {229, "clock_getres", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kQuery},
    {230, "clock_nanosleep", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {231, "exit_group", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {232, "epoll_wait", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {233, "epoll_ctl", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {234, "tgkill", Filter::ByArguments, Handler::Signal, Kernel::CallerOnly, Credentials::Afresh,
     kSignalHeld},
    {235, "utimes", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {236, "vserver", Filter::Pass, Handler::None, Kernel::NoSuchCall, Credentials::Afresh, kGone},
    {237, "mbind", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {238, "set_mempolicy", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {239, "get_mempolicy", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {240, "mq_open", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {241, "mq_unlink", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {242, "mq_timedsend", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {243, "mq_timedreceive", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {244, "mq_notify", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {245, "mq_getsetattr", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPosixQueues},
    {246, "kexec_load", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {247, "waitid", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {248, "add_key", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {249, "request_key", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kRefusedAudited},
    {250, "keyctl", Filter::Notify, Handler::KernelInterface, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {251, "ioprio_set", Filter::Notify, Handler::Priority, Kernel::CallerOnly, Credentials::Afresh,
     kPriority},
    {252, "ioprio_get", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {253, "inotify_init", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kWatch},
    {254, "inotify_add_watch", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     "watches names and status changes under a path; the data behind them needs a judged open"},
    {255, "inotify_rm_watch", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh, kHeld},
    {256, "migrate_pages", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kCallerOnlyPid},
    {257, "openat", Filter::Notify, Handler::Open, Kernel::ReadFloor,
     Credentials::KeptUnlessCreating, kOpen},
    {258, "mkdirat", Filter::Notify, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     kMadeInDirectory},
    {259, "mknodat", Filter::ByArguments, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     "device nodes refused by the filter; other nodes made by the daemon in the judged directory"},
    {260, "fchownat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {261, "futimesat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {262, "newfstatat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {263, "unlinkat", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {264, "renameat", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {265, "linkat", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept, kLinked},
    {266, "symlinkat", Filter::Notify, Handler::Names, Kernel::Never, Credentials::KeptWithUmask,
     kMadeInDirectory},
    {267, "readlinkat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {268, "fchmodat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {269, "faccessat", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {270, "pselect6", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {271, "ppoll", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {272, "unshare", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {273, "set_robust_list", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {274, "get_robust_list", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {275, "splice", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {276, "tee", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {277, "sync_file_range", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh, kHeld},
    {278, "vmsplice", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {279, "move_pages", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kCallerOnlyPid},
    {280, "utimensat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {281, "epoll_pwait", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {282, "signalfd", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {283, "timerfd_create", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {284, "eventfd", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {285, "fallocate", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {286, "timerfd_settime", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh, kHeld},
    {287, "timerfd_gettime", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh, kHeld},
    {288, "accept4", Filter::Notify, Handler::Accept, Kernel::Never, Credentials::Afresh, kAccept},
    {289, "signalfd4", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {290, "eventfd2", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {291, "epoll_create1", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {292, "dup3", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh, kHeld},
    {293, "pipe2", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh, kNewObject},
    {294, "inotify_init1", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kWatch},
    {295, "preadv", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {296, "pwritev", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {297, "rt_tgsigqueueinfo", Filter::Notify, Handler::Signal, Kernel::CallerOnly,
     Credentials::Afresh, kSignalHeld},
    {298, "perf_event_open", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kPastRules},
    {299, "recvmmsg", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {300, "fanotify_init", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kRefusedAudited},
    {301, "fanotify_mark", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kRefusedAudited},
    {302, "prlimit64", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kCallerOnlyPid},
    {303, "name_to_handle_at", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {304, "open_by_handle_at", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     "opens a file by handle, past every path rule"},
    {305, "clock_adjtime", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kClock},
    {306, "syncfs", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {307, "sendmmsg", Filter::Notify, Handler::Send, Kernel::Never, Credentials::Kept, kSend},
    {308, "setns", Filter::Notify, Handler::Identity, Kernel::PlainValues, Credentials::Kept,
     kIdentityChange},
    {309, "getcpu", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {310, "process_vm_readv", Filter::Notify, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kCallerOnlyPid},
    {311, "process_vm_writev", Filter::Notify, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kCallerOnlyPid},
    {312, "kcmp", Filter::Notify, Handler::ProcessAccess, Kernel::CallerOnly, Credentials::Afresh,
     "goes on only where both pids name the caller itself; otherwise refused, as for "
     "process_vm_readv"},
    {313, "finit_module", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {314, "sched_setattr", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {315, "sched_getattr", Filter::ByArguments, Handler::ProcessAccess, Kernel::CallerOnly,
     Credentials::Afresh, kScheduling},
    {316, "renameat2", Filter::Notify, Handler::Names, Kernel::Never, Credentials::Kept,
     kOnJudgedDirectory},
    {317, "seccomp", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {318, "getrandom", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kQuery},
    {319, "memfd_create", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {320, "kexec_file_load", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {321, "bpf", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh, kPastRules},
    {322, "execveat", Filter::Notify, Handler::Exec, Kernel::ExecChecked, Credentials::Kept, kExec},
    {323, "userfaultfd", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     "could stall the kernel's read of an argument indefinitely"},
    {324, "membarrier", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {325, "mlock2", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {326, "copy_file_range", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh, kHeld},
    {327, "preadv2", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {328, "pwritev2", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {329, "pkey_mprotect", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {330, "pkey_alloc", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {331, "pkey_free", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {332, "statx", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh, kMetadata},
    {333, "io_pgetevents", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {334, "rseq", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {424, "pidfd_send_signal", Filter::Notify, Handler::Signal, Kernel::Never, Credentials::Afresh,
     "judged on what the daemon's own duplicate of the descriptor refers to, and sent through that "
     "duplicate"},
    {425, "io_uring_setup", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kIoUring},
    {426, "io_uring_enter", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kIoUring},
    {427, "io_uring_register", Filter::Refuse, Handler::None, Kernel::Never, Credentials::Afresh,
     kIoUring},
    {428, "open_tree", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {429, "move_mount", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {430, "fsopen", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {431, "fsconfig", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {432, "fsmount", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {433, "fspick", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {434, "pidfd_open", Filter::Notify, Handler::ProcessAccess, Kernel::Never, Credentials::Afresh,
     "opened by the daemon, judged on the process it refers to, and installed"},
    {435, "clone3", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kChild},
    {436, "close_range", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {437, "openat2", Filter::Notify, Handler::Open, Kernel::Never, Credentials::Afresh,
     "opened by the daemon and installed, never continued: open_how lies in memory; an O_PATH "
     "open, which cannot be installed, fails with EOPNOTSUPP"},
    {438, "pidfd_getfd", Filter::Notify, Handler::ProcessAccess, Kernel::Never, Credentials::Afresh,
     kPidfdTarget},
    {439, "faccessat2", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {440, "process_madvise", Filter::Notify, Handler::ProcessAccess, Kernel::Never,
     Credentials::Afresh, kPidfdTarget},
    {441, "epoll_pwait2", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {442, "mount_setattr", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {443, "quotactl_fd", Filter::Notify, Handler::KernelInterface, Kernel::Never,
     Credentials::Afresh, kKernelSetting},
    {444, "landlock_create_ruleset", Filter::Pass, Handler::None, Kernel::OwnState,
     Credentials::Afresh, kOwn},
    {445, "landlock_add_rule", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {446, "landlock_restrict_self", Filter::Pass, Handler::None, Kernel::OwnState,
     Credentials::Afresh, kOwn},
    {447, "memfd_secret", Filter::Pass, Handler::None, Kernel::NewObject, Credentials::Afresh,
     kNewObject},
    {448, "process_mrelease", Filter::Pass, Handler::None, Kernel::HeldDescriptor,
     Credentials::Afresh,
     "frees the memory of a process already being killed, through a pidfd the caller holds"},
    {449, "futex_waitv", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {450, "set_mempolicy_home_node", Filter::Pass, Handler::None, Kernel::OwnState,
     Credentials::Afresh, kOwn},
    {451, "cachestat", Filter::Pass, Handler::None, Kernel::HeldDescriptor, Credentials::Afresh,
     kHeld},
    {452, "fchmodat2", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {453, "map_shadow_stack", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {454, "futex_wake", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {455, "futex_wait", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {456, "futex_requeue", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {457, "statmount", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {458, "listmount", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {459, "lsm_get_self_attr", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwnIdentity},
    {460, "lsm_set_self_attr", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kOwn},
    {461, "lsm_list_modules", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh,
     kQuery},
    {462, "mseal", Filter::Pass, Handler::None, Kernel::OwnState, Credentials::Afresh, kOwn},
    {463, "setxattrat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {464, "getxattrat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {465, "listxattrat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {466, "removexattrat", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
    {467, "open_tree_attr", Filter::Notify, Handler::System, Kernel::Never, Credentials::Afresh,
     kRefusedAudited},
    {468, "file_getattr", Filter::Pass, Handler::None, Kernel::Metadata, Credentials::Afresh,
     kMetadata},
    {469, "file_setattr", Filter::Notify, Handler::Attributes, Kernel::Never, Credentials::Kept,
     kOnJudgedFile},
};

// Builds the full table in two passes: first every slot from 0 to kLastCall gets its number and a
// placeholder text, then the written rows replace the slots they name. The order cannot be turned
// round, or the placeholders would wipe out the number and text of the real rows. Because the
// result initialises a constexpr object, the work is done by the compiler and a mistake that makes
// it no constant expression stops the build.
constexpr std::array<CallRow, kLastCall + 1> build() {
  std::array<CallRow, kLastCall + 1> table{};
  // The bound is inclusive, matching the array's size of kLastCall + 1. With rows ending at 469,
  // kLastCall has to be at least 469, and slots such as 335 to 423, between rseq and
  // pidfd_send_signal, keep what this loop gives them.
  for (int nr = 0; nr <= kLastCall; ++nr) {
    // Keeps the rule that a row's nr equals its index for the gaps too, so code walking the table
    // can rely on nr without caring whether a row was written by hand.
    table[nr].nr = nr;
    // Only nr and the text are set here. Filter, handler, kernel and credentials of a gap stay as
    // CallRow's value initialisation leaves them, so changing the defaults in CallRow, or which
    // enumerator has the value zero where there is no default, changes how unlisted numbers are
    // treated without any edit in this table.
    table[nr].why = "no call has this number: the kernel answers ENOSYS";
  }
  // Copies each row to the slot its own number names, so the order of kCalls has no effect on
  // lookups. A row numbered above kLastCall or below 0 would index outside the array, which is not
  // allowed in a constant expression and so fails to compile: a new call 470 needs kLastCall
  // raised along with it. A number written twice is not caught; the later row silently wins.
  for (const CallRow& row : kCalls) table[row.nr] = row;
  return table;
}

// Being constexpr, the table is complete before any code runs, so other static initialisers may
// use it, and it can be read from several threads at once. The references handed out by
// callTable() and rowOf() stay valid for the whole run.
constexpr std::array<CallRow, kLastCall + 1> kTable = build();

// Stands in for numbers outside the array, so that rowOf() can return a reference in every case
// and its callers need no null check. Its nr of -1 equals no index and thus tells it apart from
// the placeholder rows inside the table. Unlike those, it spells out every column, so it does not
// follow changes to CallRow's defaults.
constexpr CallRow kPastTheTable{-1,
                                {},
                                Filter::Pass,
                                Handler::None,
                                Kernel::NoSuchCall,
                                Credentials::Afresh,
                                "no call has this number"};

}  // namespace

// Gives the whole table for code that has to go through all calls and not look up one. Index and
// nr agree in every slot, but the array also holds the placeholder rows for numbers without a
// call, so a walk over it meets more rows than kCalls has.
const std::array<CallRow, kLastCall + 1>& callTable() noexcept { return kTable; }

// Looks up one call and never fails. The parameter is a long, so a value too large for an int is
// compared as it is and not cut down to a number that happens to be in the table. identityRead()
// relies on this function to take whatever number a notification carries.
const CallRow& rowOf(long nr) noexcept {
  // Both bounds are tested before the cast; a negative number cast first would become a huge
  // index. 2 gives the row of open, 400 a placeholder row, and -1 or a number with the x32 bit
  // 0x40000000 set gives kPastTheTable.
  return nr >= 0 && nr <= kLastCall ? kTable[static_cast<std::size_t>(nr)] : kPastTheTable;
}

// Tells how the identity of the caller is to be read for this one call: anew, from what the daemon
// keeps, or from what it keeps together with the umask. The row settles it for nearly all calls;
// for open and openat the flags decide. It looks only at the number and the registers in
// seccomp_data, never at the caller's memory, so the answer cannot change while the call is being
// handled.
IdentityRead identityRead(const seccomp_data& call) noexcept {
  // Has no default branch, so a compiler that warns about unhandled enumerators will point here
  // when Credentials gains a value. A number outside the table is covered as well, since
  // kPastTheTable says Afresh.
  switch (rowOf(call.nr).credentials) {
    // The choice that depends on nothing remembered. openat2 lands here although it may create a
    // file: its flags are in memory and not in a register, so the test used for open and openat
    // cannot be made for it.
    case Credentials::Afresh:
      return IdentityRead::Afresh;
    // Relies on the rows that are heard only to spoil what is kept, the identity calls and chdir,
    // fchdir and umask. If one of those were changed to Filter::Pass, the calls arriving here
    // could be carried out with an outdated identity.
    case Credentials::Kept:
      return IdentityRead::Kept;
    // For calls that always make something, such as mkdir, mknod and creat. The umask has to be
    // the caller's because the daemon does the making: creat with mode 0666 under a umask of 077
    // has to give 0600.
    case Credentials::KeptWithUmask:
      return IdentityRead::KeptWithUmask;
    // Reached from two rows, open and openat. The flags are the second argument of open(path,
    // flags, mode) but the third of openat(dirfd, path, flags, mode), hence args[1] or args[2].
    // Anything other than open is read as openat, so a further row with KeptUnlessCreating is
    // right only if its flags are also in args[2].
    case Credentials::KeptUnlessCreating: {
      // O_DIRECTORY alone creates nothing.
      const auto flags = call.nr == SYS_open ? call.args[1] : call.args[2];
      // The umask counts only where a file may be made: O_WRONLY | O_CREAT | O_TRUNC is 0x241, has
      // the O_CREAT bit 0x40 and gives KeptWithUmask, while O_RDONLY | O_DIRECTORY is 0x10000 and
      // gives Kept. O_TMPFILE includes O_DIRECTORY, so testing against the full constant would
      // catch plain directory opens; the single bit avoids that. O_CREAT asks for the umask even
      // when the file already exists, as that is not known from the flags. Other bits of the
      // 64-bit register have no influence.
      return (flags & (O_CREAT | linux_abi::kOpenTmpfileBit)) == 0 ? IdentityRead::Kept
                                                                   : IdentityRead::KeptWithUmask;
    }
  }
  // Reached only if the row holds a value that is none of the enumerators, since every case above
  // returns. It also keeps the function from ending without a value, and it picks the answer that
  // uses nothing the daemon has kept.
  return IdentityRead::Afresh;
}

}  // namespace tarn::platform::calls
