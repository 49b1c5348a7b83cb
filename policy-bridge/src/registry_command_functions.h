#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::bridge {

// The dependency, registry and account commands. Each prints its own report and messages and
// returns the exit status, 0 or 1; nothing is thrown. A list of names is handed over whole and
// belongs to the command from then on.

// `add`: makes the published policies `names` ("name" or "name@version") and the local policy
// file `local` dependencies of the policy at `path`, fetching the published ones (with their
// dependencies) from `registry` into the user's store.
std::int32_t add_dependencies(std::string_view path, std::vector<std::string> names,
                              const std::optional<std::string>& local,
                              std::string_view registry) noexcept;
// `remove`: deletes the dependencies `names` and the local dependency `local` from the policy.
std::int32_t remove_dependencies(std::string_view path, std::vector<std::string> names,
                                 const std::optional<std::string>& local) noexcept;
// `update`: fetches the newest allowed versions of the registry dependencies `names` (none:
// all) into the user's store; `dry_run` only reports.
std::int32_t update_dependencies(std::string_view path, std::vector<std::string> names,
                                 std::string_view registry, bool dry_run) noexcept;
// `outdated`: reports the registry dependencies that have newer versions.
std::int32_t check_outdated(std::string_view path, std::string_view registry) noexcept;
// `publish`: checks, packs and (unless `dry_run`) uploads the policy with its README.
std::int32_t publish_policy(std::string_view path, std::string_view readme, bool dry_run,
                            std::string_view registry) noexcept;
// `yank`: marks a published version as yanked, or with `undo` lifts the mark.
std::int32_t yank_policy(std::string_view name, const std::optional<std::string>& version,
                         bool undo, const std::optional<std::string>& reason,
                         std::string_view registry) noexcept;
// `search`: lists up to `limit` (at most 100) published policies matching `query`.
std::int32_t search_policies(std::string_view query, std::uint64_t limit,
                             std::string_view registry) noexcept;
// `info`: describes one published policy.
std::int32_t info_policy(std::string_view name, std::string_view registry) noexcept;

// `auth login`: the browser login at the account web site `host` (empty: the default site).
std::int32_t auth_login(bool force, std::string_view host) noexcept;
// The account web site that `auth_login` uses for an empty host.
std::string default_account_site();
// `auth logout` and `auth status`.
std::int32_t auth_logout() noexcept;
std::int32_t auth_status() noexcept;

}  // namespace tarn::bridge
