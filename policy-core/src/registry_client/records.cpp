/*
 * Turns JSON bodies from the registry into typed records. Each public function calls read_body,
 * which parses the text and picks the read_into overload for the wanted type; nested records are
 * read by further overloads. Every overload looks up its keys in one pass, reads the values that
 * are present and then checks that the required ones were there. The first failure stops the
 * reading, and its text is taken from the shared RecordReader. An overload for a nested record
 * must stand above the ones that call it, since none is declared ahead.
 */
#include "registry_client/records.h"

#include <array>

#include "json/record_reader.h"

namespace tarn::policy {
namespace {

using json::Node;
using json::RecordReader;

// One slot for each key, in the order of the kKeys array beside it; a null slot means that the key
// was absent. Adding or moving a key means renumbering the m[...] uses in that function.
template <std::size_t N>
using Members = std::array<const Node*, N>;

// Reads the map held under "registry". The record name is passed in because two record types share
// this reader and each reports errors under its own name. An object without "registry" succeeds
// with an empty map.
bool read_dependencies(RecordReader& r, const Node& n, std::string_view record,
                       DependencyMap& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"registry"};
  Members<1> m{};
  if (!r.members(n, record, kKeys, m)) return false;
  out.clear();
  return m[0] == nullptr || r.read(*m[0], out);
}

// The pattern used by all the overloads: required keys are read only if present, and their absence
// is reported at the end. So a value that cannot be read is reported before a missing key, even
// when the missing key comes first in kKeys.
bool read_into(RecordReader& r, const Node& n, PolicyVersionMetadata& out) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "name", "version", "description", "download_url", "license", "yanked", "yank_reason"};
  Members<7> m{};
  if (!r.members(n, "PolicyVersionMetadata", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (m[1] && !r.read(*m[1], out.version)) return false;
  // read_optional receives the slot itself, null or not, so the description needs no presence test
  // and no require call.
  if (!r.read_optional(m[2], out.description)) return false;
  if (m[3] && !r.read(*m[3], out.download_url)) return false;
  if (!r.read_optional(m[4], out.license)) return false;
  // Not required: when the key is absent, yanked keeps the default it got when the record was
  // created.
  if (m[5] && !r.read(*m[5], out.yanked)) return false;
  if (!r.read_optional(m[6], out.yank_reason)) return false;
  // The checks run from left to right and stop at the first that fails, so with both name and
  // version missing only name is reported.
  return r.require(n, m[0], "name") && r.require(n, m[1], "version") &&
         r.require(n, m[3], "download_url");
}

bool read_into(RecordReader& r, const Node& n, PolicyMetadataResponse& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "description", "versions",
                                                            "latest"};
  Members<4> m{};
  if (!r.members(n, "PolicyMetadataResponse", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (!r.read_optional(m[1], out.description)) return false;
  if (m[2] && !r.read(*m[2], out.versions)) return false;
  // Reads the nested record with the same reader, so an error inside "latest" fails the whole
  // response.
  if (m[3] && !read_into(r, *m[3], out.latest)) return false;
  return r.require(n, m[0], "name") && r.require(n, m[2], "versions") &&
         r.require(n, m[3], "latest");
}

bool read_into(RecordReader& r, const Node& n, VersionDetails& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"version", "download_url",
                                                            "dependencies"};
  Members<3> m{};
  if (!r.members(n, "VersionDetails", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.version)) return false;
  if (m[1] && !r.read(*m[1], out.download_url)) return false;
  // An absent or null value leaves the optional empty, while {} gives a map that is present but
  // empty. emplace() creates the map before it is read, so after a failure it may be left there;
  // read_body then discards the whole record.
  if (m[2] && m[2]->kind != Node::Kind::Null &&
      !read_dependencies(r, *m[2], "DependenciesResponse", out.dependencies.emplace())) {
    return false;
  }
  return r.require(n, m[0], "version") && r.require(n, m[1], "download_url");
}

bool read_into(RecordReader& r, const Node& n, VersionMetadataResponse& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "latest"};
  Members<2> m{};
  if (!r.members(n, "VersionMetadataResponse", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (m[1] && !read_into(r, *m[1], out.latest)) return false;
  return r.require(n, m[0], "name") && r.require(n, m[1], "latest");
}

bool read_into(RecordReader& r, const Node& n, PolicyVersionInfo& out) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "name",     "version",    "description",  "authors",     "license",
      "homepage", "repository", "download_url", "dependencies"};
  Members<9> m{};
  if (!r.members(n, "PolicyVersionInfo", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (m[1] && !r.read(*m[1], out.version)) return false;
  // These five keys may all be missing; the chain stops at the first one whose value cannot be
  // read.
  if (!r.read_optional(m[2], out.description) || !r.read_optional(m[3], out.authors) ||
      !r.read_optional(m[4], out.license) || !r.read_optional(m[5], out.homepage) ||
      !r.read_optional(m[6], out.repository)) {
    return false;
  }
  if (m[7] && !r.read(*m[7], out.download_url)) return false;
  // Follows the same rule for null as VersionDetails, but reports errors as "PolicyDependencies".
  if (m[8] && m[8]->kind != Node::Kind::Null &&
      !read_dependencies(r, *m[8], "PolicyDependencies", out.dependencies.emplace())) {
    return false;
  }
  return r.require(n, m[0], "name") && r.require(n, m[1], "version") &&
         r.require(n, m[7], "download_url");
}

bool read_into(RecordReader& r, const Node& n, PolicyInfoResponse& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "description", "versions",
                                                            "latest"};
  Members<4> m{};
  if (!r.members(n, "PolicyInfoResponse", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (!r.read_optional(m[1], out.description)) return false;
  if (m[2] && !r.read(*m[2], out.versions)) return false;
  if (m[3] && !read_into(r, *m[3], out.latest)) return false;
  return r.require(n, m[0], "name") && r.require(n, m[2], "versions") &&
         r.require(n, m[3], "latest");
}

bool read_into(RecordReader& r, const Node& n, SearchResultItem& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "description", "version",
                                                            "namespace"};
  Members<4> m{};
  if (!r.members(n, "SearchResultItem", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.name)) return false;
  if (!r.read_optional(m[1], out.description)) return false;
  if (m[2] && !r.read(*m[2], out.version)) return false;
  // The field has a trailing underscore because namespace is a C++ keyword; the JSON key has none.
  if (!r.read_optional(m[3], out.namespace_)) return false;
  return r.require(n, m[0], "name") && r.require(n, m[2], "version");
}

bool read_into(RecordReader& r, const Node& n, SearchResponse& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"results", "total"};
  Members<2> m{};
  if (!r.members(n, "SearchResponse", kKeys, m)) return false;
  if (m[0]) {
    // The kind is checked by hand because the elements are records read by this file's own
    // overload. Without the check, a value of another kind could pass as an empty result list.
    if (m[0]->kind != Node::Kind::Array) return r.invalid_type(*m[0], "a sequence");
    for (const Node& item : m[0]->items) {
      // Each item is read in place in the new last element, which keeps the order of the answer.
      // One bad item fails the whole response.
      if (!read_into(r, item, out.results.emplace_back())) return false;
    }
  }
  if (m[1] && !r.read(*m[1], out.total)) return false;
  return r.require(n, m[0], "results") && r.require(n, m[1], "total");
}

bool read_into(RecordReader& r, const Node& n, ErrorResponse& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"error"};
  Members<1> m{};
  if (!r.members(n, "ErrorResponse", kKeys, m)) return false;
  if (m[0] && !r.read(*m[0], out.error)) return false;
  return r.require(n, m[0], "error");
}

// Parsing and reading report through the same reader, so one error path serves both. The record
// starts with default values and is returned only when complete, so callers never see one that is
// half filled.
template <typename T>
tl::expected<T, std::string> read_body(std::string_view body) {
  RecordReader reader(body);
  auto root = reader.parse();
  T out{};
  if (!root || !read_into(reader, *root, out)) return tl::unexpected(reader.error());
  return out;
}

}  // namespace

tl::expected<PolicyMetadataResponse, std::string> read_policy_metadata(std::string_view body) {
  return read_body<PolicyMetadataResponse>(body);
}
tl::expected<VersionMetadataResponse, std::string> read_version_metadata(std::string_view body) {
  return read_body<VersionMetadataResponse>(body);
}
tl::expected<PolicyInfoResponse, std::string> read_policy_info(std::string_view body) {
  return read_body<PolicyInfoResponse>(body);
}
tl::expected<SearchResponse, std::string> read_search_response(std::string_view body) {
  return read_body<SearchResponse>(body);
}
// Used for answers with a failure status. The body may not be JSON at all, so callers need a
// fallback text for when this fails.
tl::expected<ErrorResponse, std::string> read_error_response(std::string_view body) {
  return read_body<ErrorResponse>(body);
}

}  // namespace tarn::policy
