#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::policy {

// Registry names and versions become path segments of request URLs, so a name such as
// "a/../../x" or one holding "?" would change the resource asked for. A valid policy name is one
// or two segments joined by "/", each non-empty, not "." or "..", of letters, digits, ".", "_"
// and "-"; a valid version is one such segment. Nothing when valid, else the refusal.
std::optional<std::string> check_policy_name(std::string_view name);
std::optional<std::string> check_version_segment(std::string_view version);

// Every byte but ASCII letters, digits and "-", "." "_", "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// "{base}/api/v1/policies/{name}[/{version}][/{action}]", each segment of the name and the
// version percent-encoded (valid names keep their form); the refusal text when the name or the
// version is not valid.
tl::expected<std::string, std::string> policy_url(std::string_view base, std::string_view name,
                                                  std::optional<std::string_view> version = {},
                                                  std::optional<std::string_view> action = {});

// The download URL of one policy version.
tl::expected<std::string, std::string> bundle_download_url(std::string_view base,
                                                           std::string_view name,
                                                           std::string_view version);

}  // namespace tarn::policy
