/*
 * Locates the policy store under the user's home directory, splits policy specs and records
 * unpacked policies in the index. The path getters share one helper, fail only when no home
 * directory is known, and create nothing on disk.
 */
#include <fmt/format.h>

#include "commands/common.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"

namespace tarn::policy {
namespace {

tl::expected<std::filesystem::path, std::string> store_path(std::string_view leaf) {
  auto home = home_dir();
  if (!home) return tl::unexpected(std::string("Could not determine home directory"));
  return *home / ".tarn" / "policies" / leaf;
}

}  // namespace

tl::expected<std::filesystem::path, std::string> get_src_dir() { return store_path("src"); }
tl::expected<std::filesystem::path, std::string> get_cache_dir() { return store_path("cache"); }
tl::expected<std::filesystem::path, std::string> get_index_path() {
  return store_path("index.json");
}

std::pair<std::string, std::optional<std::string>> parse_policy_spec(std::string_view spec) {
  const std::size_t at = spec.rfind('@');
  if (at == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, at)), std::string(spec.substr(at + 1))};
}

void index_extracted_policy(PolicyIndex& index, const std::filesystem::path& src_dir,
                            std::string_view name, std::string_view version) {
  VersionEntry entry;
  auto policy = parse_policy_file(src_dir / store_file_name(name, version) / "policy.yml");
  // A policy.yml that can't be parsed is no error here: the version is indexed all the same,
  // without dependencies filled in.
  if (policy && policy->dependencies) entry.dependencies = policy->dependencies->registry_deps();
  index.upsert_version(name, version, std::move(entry));
}

}  // namespace tarn::policy
