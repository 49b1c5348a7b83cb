// Adding run-time overrides, and merging permanent ones into the session's policy file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/format.h"
#include "logging/logging.h"
#include "parser/parser.h"
#include "session/session_policy.h"

namespace tarn::policy {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Checks made before anything is added; the error is the text to show.
std::optional<std::string> check_rule(const PolicyOverride& o) {
  if (const auto* f = std::get_if<FilesystemOverride>(&o.rule)) {
    if (f->path.empty()) return "Filesystem override path cannot be empty";
    // An empty set would be written as no `operations` key, which reads back as all five.
    if (f->operations.empty()) return "Filesystem override operations cannot be empty";
  } else if (const auto* n = std::get_if<NetworkOverride>(&o.rule)) {
    if (n->host.empty()) return "Network override host cannot be empty";
    // A permanent rule must reach the file; one whose host cannot be written never would.
    if (o.lifetime == RuleLifetime::Permanent) {
      if (auto host = HostPattern::from_str(n->host); !host) {
        return fmt::format("invalid host pattern in override: {}", host.error());
      }
    }
  } else if (const auto* e = std::get_if<ExecOverride>(&o.rule)) {
    if (e->path.empty()) return "Exec override path cannot be empty";
  } else if (std::get<IoDeviceOverride>(o.rule).class_name.empty()) {
    return "IoDevice override class cannot be empty";
  }
  return std::nullopt;
}

void merge_filesystem_rule(Policy& p, const FilesystemOverride& r, Action a) {
  if (!p.files) p.files.emplace();
  for (auto& rule : p.files->rules) {
    if (rule.path == r.path && rule.action == a) {
      rule.operations = rule.operations | r.operations;
      return;
    }
  }
  p.files->rules.push_back(FilesystemRule{r.path, a, r.operations, std::nullopt});
}

// The override's host was checked when it was added. The direction is part of the rule: an
// outbound-only decision must not widen to both directions.
void merge_network_rule(Policy& p, const NetworkOverride& r, Action a) {
  auto host = HostPattern::from_str(r.host);
  if (!host) {
    TARN_LOG(Warn, fmt::format("invalid host pattern in override: {}", host.error()));
    return;
  }
  if (!p.network) p.network.emplace();
  for (auto& rule : p.network->rules) {
    if (!(rule.host == *host) || rule.action != a || rule.direction != r.direction) continue;
    if (rule.ports.is_all()) return;
    if (r.ports.empty()) {
      rule.ports = Ports::all();
      return;
    }
    std::vector<std::uint16_t> ports = rule.ports.list();
    for (std::uint16_t port : r.ports) {
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    rule.ports = Ports::from_vec(std::move(ports));
    return;
  }
  p.network->rules.push_back(
      NetworkRule{*host, std::nullopt, Ports::from_vec(r.ports), r.direction, a, std::nullopt});
}

void merge_exec_rule(Policy& p, const ExecOverride& r, Action a) {
  if (!p.exec) p.exec.emplace();
  for (const auto& rule : p.exec->rules) {
    if (rule.path == r.path && rule.action == a && rule.subcommand == r.subcommand) return;
  }
  p.exec->rules.push_back(ExecRule{r.path, r.subcommand, std::nullopt, a, std::nullopt});
}

void merge_io_device_rule(Policy& p, const IoDeviceOverride& r, Action a) {
  if (!p.io_devices) p.io_devices.emplace();
  for (const auto& rule : p.io_devices->rules) {
    if (rule.class_name == r.class_name && rule.action == a) return;
  }
  p.io_devices->rules.push_back(IoDeviceRule{r.class_name, a, std::nullopt});
}

// Gives the policy directory to the session's user, without following a link in its place and
// only when it is not theirs already. A directory that anyone may write to (a policy file in
// /tmp) is never handed over: its owner could remove or replace other users' entries.
void chown_directory(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid == uid && st.st_gid == gid) return;
  if ((st.st_mode & S_IWOTH) != 0) return;
  if (::fchownat(AT_FDCWD, dir.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    TARN_LOG(Warn, "Failed to chown policy directory",
             {{"parent", dir.string()},
              {"uid", std::to_string(uid)},
              {"gid", std::to_string(gid)},
              {"error", errno_text(errno)}});
  }
}

}  // namespace

tl::expected<void, std::string> SessionPolicy::add_override(const PolicyOverride& o) {
  TARN_LOG(Info, "add_override", {{"override_", o.debug_string()}, {"session_id", session_id_}});
  if (o.lifetime == RuleLifetime::Permanent && !policy_path_) {
    return tl::unexpected(
        std::string("Cannot add permanent override: no policy file path configured"));
  }
  if (auto error = check_rule(o)) return tl::unexpected(std::move(*error));

  CompiledOverride entry{
      0, o, compile(o.rule), o.action,
      o.lifetime == RuleLifetime::Permanent ? RuleLifetime::Session : o.lifetime};
  std::uint64_t id = 0;
  // Before the override can answer anything: whoever reads the flag as false after judging a
  // read judged it with no such override.
  if (const auto* file = std::get_if<FilesystemOverride>(&o.rule);
      file != nullptr && o.action != Action::Allow &&
      file->operations.contains(FileOperations::of(FileOperation::Read))) {
    reads_narrowed_.store(true, std::memory_order_release);
  }
  {
    std::unique_lock lock(overrides_mutex_);
    id = entry.id = next_override_id_++;
    overrides_.push_back(std::move(entry));
    override_entries_.store(overrides_.size(), std::memory_order_release);
  }
  if (o.lifetime != RuleLifetime::Permanent) return {};

  auto persisted = persist_rule(o);
  if (persisted) return {};
  {
    std::unique_lock lock(overrides_mutex_);
    std::erase_if(overrides_, [&](const CompiledOverride& c) { return c.id == id; });
    override_entries_.store(overrides_.size(), std::memory_order_release);
  }
  if (o.reason == "observed") {
    std::lock_guard lock(write_back_failure_mutex_);
    if (!write_back_failure_) write_back_failure_ = persisted.error();
  }
  return tl::unexpected(std::move(persisted.error()));
}

std::optional<std::string> SessionPolicy::write_back_failure() const {
  std::lock_guard lock(write_back_failure_mutex_);
  return write_back_failure_;
}

tl::expected<void, std::string> SessionPolicy::persist_rule(const PolicyOverride& o) {
  if (!policy_path_) return tl::unexpected(std::string("No policy file path configured"));
  std::lock_guard file_guard(*file_lock_);
  // Every file access below is the owner's: the kernel refuses a link swapped into the path, a
  // directory or file of someone else, a file only root may read.
  auto identity = ScopedFsIdentity::enter(owner_);
  if (!identity) return tl::unexpected(std::move(identity.error()));

  const std::filesystem::path path(*policy_path_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(fmt::format("Failed to read policy at path {}", *policy_path_));
  }
  auto parsed = parse_policy_file(path);
  if (!parsed)
    return tl::unexpected(fmt::format("Failed to read policy: {}", parsed.error().to_string()));
  Policy policy = std::move(*parsed);
  // The file keeps paths under the home as "~/…": the rule is merged in that form, so that a
  // rule answered "always" again finds itself there instead of being added twice.
  const auto home = home_ ? std::optional<std::string_view>(*home_) : std::nullopt;
  sort_and_normalize_policy(policy, home, std::nullopt);
  PolicyOverride merged = o;
  if (auto* file = std::get_if<FilesystemOverride>(&merged.rule)) {
    file->path = normalize_path(file->path, home, std::nullopt);
  } else if (auto* exec = std::get_if<ExecOverride>(&merged.rule)) {
    exec->path = normalize_path(exec->path, home, std::nullopt);
  }

  std::visit(
      [&](const auto& rule) {
        using R = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<R, FilesystemOverride>)
          merge_filesystem_rule(policy, rule, merged.action);
        else if constexpr (std::is_same_v<R, NetworkOverride>)
          merge_network_rule(policy, rule, merged.action);
        else if constexpr (std::is_same_v<R, ExecOverride>)
          merge_exec_rule(policy, rule, merged.action);
        else
          merge_io_device_rule(policy, rule, merged.action);
      },
      merged.rule);

  sort_and_normalize_policy(policy, home, std::nullopt);
  auto text = serialize_policy(policy);
  if (!text) return tl::unexpected(fmt::format("Failed to serialize policy: {}", text.error()));

  // The file and its directory belong to the owner of the session's home. Under the owner's
  // identity they are theirs already; what is left (another group) is asked with their rights.
  std::optional<FileOwner> owner;
  struct stat home_st {};
  if (home_ && ::stat(home_->c_str(), &home_st) == 0)
    owner = FileOwner{home_st.st_uid, home_st.st_gid};

  if (auto written = atomic_write_file(path, *text, owner); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  if (owner && path.has_parent_path()) chown_directory(path.parent_path(), owner->uid, owner->gid);
  return {};
}

}  // namespace tarn::policy
