#pragma once

// A session's read floor: the trees that its policy allows reading wherever in them a path
// leads, enforced by the kernel itself (a Landlock ruleset that handles reading files and
// directories, installed in the session's first process before it execs, and inherited by every
// descendant). Beneath the floor the daemon still judges and audits each open, but lets the
// kernel perform a read-only one (the call continues): whatever path a racing thread puts in
// place of the judged one, the kernel refuses it unless it lies beneath the floor, where the
// policy allows it anyway. Everywhere else the daemon opens the file itself, as before.
//
// What keeps that true:
// - The floor holds only trees with no rule beneath, at or above them that could refuse a read
//   (a deny rule of the files section that covers reading, or any pattern not anchored at the
//   root), nor /proc, /dev or /sys (process files and devices have checks of their own). Paths
//   are compared lower-cased as the policy compares them; a name that is not ASCII is left out.
// - Landlock rules cannot be taken back, so a session whose policy may refuse reads it allowed
//   at the start (a deny override added at run time) stops using the floor (`holds`): the
//   kernel still refuses what lies outside it, the daemon opens everything itself again. So does
//   a session that moves a root (or a directory above one), whose rule moves with it. What stays
//   open: a root moved by a process outside the session, and a call continued just before a
//   move of the session's own that the kernel performs just after it.
// - Only calls whose flags the kernel cannot read anew continue (open and openat: the flags are
//   registers; openat2's are in memory), only read-only opens of a regular file or directory
//   (a device or an O_PATH open is never continued: Landlock does not check O_PATH), and never
//   one that could create a file (O_CREAT), which the floor does not govern.
// - A directory listing never continues: the ruleset is checked when a directory is opened, not
//   when it is listed, and a session can hold a directory it never opened (one received from
//   outside). The daemon lists it from its duplicate. A device node made outside /dev by root
//   would be within reach of a swapped path; /dev itself never is.
// - The daemon gives the floor's ruleset with the listener's hand-off and relies on the program
//   that started the session to have its child take it on: that program is the user's own,
//   outside the session, and nothing in the session can change what it does.
// - The kernel reads an exec's program (and its loader) under the floor too: a session with a
//   floor cannot start a program outside it (EACCES). So only a policy that allows reading the
//   whole root gives a floor: any other leaves programs that a rule or an answer may allow
//   outside it (an agent installed in the user's home).

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// What a policy says of reading: trees allowed throughout, and places at or beneath which a rule
// may refuse a read.
struct ReadFloorPlan {
  std::vector<std::string> allowed;   // absolute directories
  std::vector<std::string> narrowed;  // absolute paths, lower-cased
};

class ReadFloor {
 public:
  // `roots`: absolute paths of directories or files, as the ruleset holds them. `holds`: false
  // once the policy may refuse a read beneath them (absent: always true).
  explicit ReadFloor(std::vector<std::string> roots, std::function<bool()> holds = {});

  const std::vector<std::string>& roots() const noexcept { return roots_; }
  // Whether the real path `path` lies at or beneath a root, and the floor still holds.
  bool covers(std::string_view path) const;

  // Before a rename of `path` that was allowed: the kernel's rules go with the directories and
  // files they were given for, so a root (or a directory above one) moved elsewhere would keep
  // its reads wherever it lands. The floor then no longer holds.
  void beforeMove(std::string_view path) const;

 private:
  std::vector<std::string> roots_;
  std::function<bool()> holds_;
  mutable std::atomic<bool> moved_{false};
};

// The Landlock ABI version of the kernel; 0 when it has none (or it is disabled).
int landlockAbi() noexcept;

// A directory or file of the floor: its path, and the file itself (O_PATH) as it was reached.
struct FloorRoot {
  std::string path;
  UniqueFd at;
  static std::vector<std::string> paths(const std::vector<FloorRoot>& roots);
};

// The plan laid onto the file system as it is now: the directories and files to give the
// ruleset, reached without following a link; nothing at all when part of an allowed tree cannot
// be laid out (more than `maxRoots`, too deep, a name that is not ASCII beside a refused place).
std::vector<FloorRoot> layOutReadFloor(const ReadFloorPlan& plan, std::size_t maxRoots = 1024);

// A ruleset handling reads of files and directories, allowing them beneath each root. Fails
// (errno) when the kernel has no Landlock or a root cannot be added, so that a ruleset always
// holds every root it was given.
tl::expected<UniqueFd, int> buildReadFloorRuleset(const std::vector<FloorRoot>& roots);
// The same for paths, opened now.
tl::expected<UniqueFd, int> buildReadFloorRuleset(const std::vector<std::string>& roots);

// Restricts the calling process (and what it starts) to the ruleset. Between fork and exec:
// system calls only. 0 or errno.
int restrictToReadFloor(int ruleset) noexcept;

}  // namespace tarn::platform
