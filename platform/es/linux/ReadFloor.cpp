#include "es/linux/ReadFloor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace tarn::platform {
namespace {

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

// Process files and devices carry checks of their own (process access, device classes); the
// kernel's attributes are left to them too.
constexpr const char* kNeverFloor[] = {"/proc", "/dev", "/sys"};

constexpr open_how kNoLinks{O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS};

// `inner` equals `outer` or lies beneath it (both absolute, no trailing slash but "/").
bool atOrBeneath(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// ASCII lower case; absent for a name that is not ASCII (the policy lower-cases Unicode, so
// such a name may match a rule in ways not worked out here: it is left out).
std::optional<std::string> lowered(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Layout {
  const std::vector<std::string>& narrowed;
  std::size_t maxRoots;
  std::vector<FloorRoot> roots;
  static constexpr int kMaxDepth = 8;

  // Adds `path` (open as `at`, O_PATH) whole, or what of it no narrowing touches. False when
  // some of it the policy allows reading could not be laid out (more roots than allowed, too
  // deep, a name that is not ASCII, a directory that cannot be listed): the kernel reads an
  // exec's program under the floor, so a floor with a hole would refuse to start programs the
  // policy allows. Entries are reached through their directory's descriptor, never through a
  // link, so the ruleset holds exactly what was looked at whatever is renamed meanwhile.
  bool add(const std::string& path, UniqueFd at, bool directory, int depth) {
    const auto lower = lowered(path);
    if (!lower) return false;
    bool split = false;
    for (const std::string& n : narrowed) {
      if (atOrBeneath(*lower, n)) return true;   // a rule may refuse reads here
      if (atOrBeneath(n, *lower)) split = true;  // ... or beneath
    }
    if (!split) {
      if (roots.size() >= maxRoots) return false;
      roots.push_back(FloorRoot{path, std::move(at)});
      return true;
    }
    if (!directory) return true;
    if (depth >= kMaxDepth) return false;
    const int listing = openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
      if (listing >= 0) close(listing);
      return false;
    }
    bool fits = true;
    while (dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      UniqueFd child(openat(at.get(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      // Links are left out: what they lead to is judged (and floored) where it lies.
      if (!child || fstat(child.get(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      if (!add(joined(path, name), std::move(child), S_ISDIR(st.st_mode), depth + 1)) {
        fits = false;
        break;
      }
    }
    closedir(dir);
    return fits;
  }
};

}  // namespace

ReadFloor::ReadFloor(std::vector<std::string> roots, std::function<bool()> holds)
    : roots_(std::move(roots)), holds_(std::move(holds)) {}

bool ReadFloor::covers(std::string_view path) const {
  if (path.empty() || path.front() != '/') return false;
  bool beneath = false;
  for (const std::string& root : roots_) {
    if (atOrBeneath(path, root)) {
      beneath = true;
      break;
    }
  }
  return beneath && !moved_.load(std::memory_order_acquire) && (!holds_ || holds_());
}

void ReadFloor::beforeMove(std::string_view path) const {
  if (path.empty() || path.front() != '/') {
    moved_.store(true, std::memory_order_release);
    return;
  }
  for (const std::string& root : roots_) {
    if (atOrBeneath(root, path)) {
      moved_.store(true, std::memory_order_release);
      return;
    }
  }
}

int landlockAbi() noexcept {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::vector<FloorRoot> layOutReadFloor(const ReadFloorPlan& plan, std::size_t maxRoots) {
  std::vector<std::string> narrowed = plan.narrowed;
  for (const char* never : kNeverFloor) narrowed.emplace_back(never);
  // Outermost first, so that a tree inside another allowed one is not laid out twice.
  std::vector<std::string> allowed = plan.allowed;
  std::sort(allowed.begin(), allowed.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  Layout layout{narrowed, maxRoots, {}};
  std::vector<std::string> done;
  for (const std::string& tree : allowed) {
    if (tree.empty() || tree.front() != '/') continue;
    if (std::any_of(done.begin(), done.end(),
                    [&](const std::string& d) { return atOrBeneath(tree, d); })) {
      continue;
    }
    // The tree's own path may not pass through a link: the policy names real paths.
    UniqueFd at(
        static_cast<int>(syscall(SYS_openat2, AT_FDCWD, tree.c_str(), &kNoLinks, sizeof kNoLinks)));
    struct stat st {};
    if (!at || fstat(at.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    done.push_back(tree);
    // All or nothing: see `Layout::add`.
    if (!layout.add(tree, std::move(at), true, 0)) return {};
  }
  return std::move(layout.roots);
}

std::vector<std::string> FloorRoot::paths(const std::vector<FloorRoot>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const FloorRoot& r : roots) out.push_back(r.path);
  return out;
}

tl::expected<UniqueFd, int> buildReadFloorRuleset(const std::vector<FloorRoot>& roots) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kReadFile | kReadDir;
  UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return tl::unexpected(errno);
  for (const FloorRoot& root : roots) {
    struct stat st {};
    if (fstat(root.at.get(), &st) != 0) return tl::unexpected(errno);
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(st.st_mode) ? kReadFile | kReadDir : kReadFile;
    rule.parent_fd = root.at.get();
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return tl::unexpected(errno);
    }
  }
  return ruleset;
}

tl::expected<UniqueFd, int> buildReadFloorRuleset(const std::vector<std::string>& roots) {
  std::vector<FloorRoot> opened;
  for (const std::string& root : roots) {
    UniqueFd at(open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return tl::unexpected(errno);
    opened.push_back(FloorRoot{root, std::move(at)});
  }
  return buildReadFloorRuleset(opened);
}

int restrictToReadFloor(int ruleset) noexcept {
  return syscall(SYS_landlock_restrict_self, ruleset, 0) == 0 ? 0 : errno;
}

}  // namespace tarn::platform
