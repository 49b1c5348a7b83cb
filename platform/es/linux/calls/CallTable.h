#pragma once

// Every x86_64 system call (0 to kLastCall) and how a session meets it: what the session's
// filter does with it, which handler answers it when the daemon hears it, and what lets the
// kernel carry it out itself, with the reason that is safe. The filter and the dispatch are
// both built from this table, so that no call is named in two lists that could disagree.

#include <linux/seccomp.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace tarn::platform::calls {

inline constexpr int kLastCall = 469;

// What the session's filter does with a call.
enum class Filter : std::uint8_t {
  Pass,         // goes to the kernel unheard: `kernel` says why that is safe
  Notify,       // every use is heard by the daemon
  ByArguments,  // depends on its arguments: the filter's argument rules for it say how
  Refuse,       // fails with EPERM in the filter itself, unheard
};

// Which handler answers a heard call.
enum class Handler : std::uint8_t {
  None,  // never heard
  Open,
  Names,       // create, remove, rename, link
  Attributes,  // modes, owners, times, extended attributes, flags, truncation
  Listing,
  Exec,
  Connect,
  Bind,
  Send,
  Accept,
  SocketMaking,
  Signal,
  SignalOwner,  // fcntl(F_SETOWN): names who receives a descriptor's signals
  ProcessAccess,
  Priority,
  System,            // mounts, roots, modules, clocks: refused and audited
  KernelInterface,   // keyrings, file-access notification: refused and audited
  Identity,          // heard only to drop what the daemon keeps of the caller's identity
  ExecutableChange,  // prctl(PR_SET_MM)
  SharedFsChange     // umask, chdir: heard only to stop trusting what is kept of them meanwhile
};

// What lets the kernel itself carry out the call, once the filter passed it or the daemon let
// it go on (continue), and why that is safe.
enum class Kernel : std::uint8_t {
  // Safe.
  Never,           // heard and never continued: the daemon acts on its own copy, or refuses
  OwnState,        // acts on the caller itself, or reads what any process may read
  HeldDescriptor,  // acts on a descriptor the process holds, judged when it was opened or made
  Metadata,        // reads status or names, which no rule judges
  NewObject,       // makes a descriptor of the caller's own that reaches no file or process
  NoSuchCall,      // the kernel answers ENOSYS
  PlainValues,     // continued on integers the kernel reads once and that name no object
  CallerOnly,      // continued only where a pid names the caller itself, which cannot be reused
                   // while its call waits
  ReadFloor,       // continued only where the kernel's own checks (the read floor) hold
  ExecChecked,     // an exec the kernel carries out reading path and arguments again, whose new
                   // program is checked against the approval before any of its calls is
                   // answered, and killed when it differs
  // Not safe: what the kernel acts on may differ from what was judged.
  Unjudged,          // passes although it reaches what the rules govern
  DescriptorNumber,  // continued on what a descriptor number names by then
  Pid,               // continued on what a pid names by then
  MemoryReread,      // continued, and the kernel reads judged arguments from memory again
};

constexpr bool isSafe(Kernel k) noexcept { return k < Kernel::Unjudged; }

// Whose identity a heard call is answered with: the one kept since the caller's previous call,
// or one read afresh. A call that creates a file needs the current umask, which is kept only
// while no umask call may have changed it since; one that names the caller's parent needs it
// fresh.
enum class Credentials : std::uint8_t { Afresh, Kept, KeptWithUmask, KeptUnlessCreating };

struct CallRow {
  int nr = -1;
  std::string_view name;  // empty: no call has this number
  Filter filter = Filter::Pass;
  Handler handler = Handler::None;
  Kernel kernel = Kernel::NoSuchCall;
  Credentials credentials = Credentials::Afresh;
  std::string_view why;
};

// The row of every number from 0 to kLastCall.
const std::array<CallRow, kLastCall + 1>& callTable() noexcept;

// The row of `nr`; a number past the table is no call.
const CallRow& rowOf(long nr) noexcept;

// How a heard call takes the caller's identity: its row's `credentials`, an open that may create
// a file as one that creates (never KeptUnlessCreating).
Credentials credentialsOf(const seccomp_data& call) noexcept;

}  // namespace tarn::platform::calls
