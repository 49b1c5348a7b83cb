#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy {

// The identity with which files are read and written on a user's behalf: the user and group
// whose rights the kernel checks, and the supplementary groups.
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  // The calling thread's own: effective uid and gid and supplementary groups.
  static FsIdentity current();

  bool operator==(const FsIdentity&) const = default;
};

// Holds the calling thread on an identity for file-system access for as long as it lives.
//
// A root daemon reads and writes files that its users name. Doing that with root's rights lets a
// user swap a directory for a link between a check and a write, or name a file only root may
// read. Under the user's identity the kernel itself refuses whatever the user could not do.
//
// Only the calling thread changes: the file-system uid and gid and the thread's groups are set
// with the raw system calls (the C library's wrappers change every thread of the process), each
// change is checked, and everything is restored when the scope ends. The process must be root
// to take another identity; otherwise only its own identity (or none) is accepted. A scope
// belongs to the thread that entered it and must end there. Scopes nest. Threads started inside
// a scope inherit its identity, as threads inherit credentials.
class ScopedFsIdentity {
 public:
  // No identity: nothing changes. The error is the text to show.
  static tl::expected<ScopedFsIdentity, std::string> enter(
      const std::optional<FsIdentity>& identity);

  ScopedFsIdentity(ScopedFsIdentity&& other) noexcept;
  ScopedFsIdentity& operator=(ScopedFsIdentity&&) = delete;
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
  // Restores the thread's identity. Should that ever fail the process aborts: going on would run
  // later work under the wrong identity.
  ~ScopedFsIdentity();

 private:
  struct Saved {
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    std::vector<gid_t> groups;
    std::thread::id thread;
  };

  ScopedFsIdentity() = default;
  explicit ScopedFsIdentity(Saved saved) : saved_(std::move(saved)) {}

  std::optional<Saved> saved_;  // none when nothing was changed
};

// Runs `f` under `identity` (none: as the thread is) and gives back its result, or the text of a
// failure to take the identity. For any code that touches a user's files for them: the loader,
// the write-back, the policy store.
template <typename F>
auto with_fs_identity(const std::optional<FsIdentity>& identity, F&& f)
    -> tl::expected<std::invoke_result_t<F>, std::string> {
  auto scope = ScopedFsIdentity::enter(identity);
  if (!scope) return tl::unexpected(std::move(scope.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::forward<F>(f)();
    return {};
  } else {
    return std::forward<F>(f)();
  }
}

}  // namespace tarn::policy
