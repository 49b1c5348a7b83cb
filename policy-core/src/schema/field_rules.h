#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::policy {

// The value rules of single policy fields. Each returns nothing on success, else the message.

// One segment, or two joined by '/'; lower-case ASCII letters, digits and inner hyphens.
std::optional<std::string> validate_publish_name_str(std::string_view name);

// A URL of the publish block must begin with "http://" or "https://".
std::optional<std::string> validate_url(std::string_view url);

// Letters, digits (Unicode), spaces, '-' and '_'; not empty.
std::optional<std::string> validate_subcommand(std::string_view subcommand);

// A path no longer than the system's path limit (PATH_MAX less the terminating NUL): a longer one
// names no file, and only costs memory and time in every later step. Its segments are not
// counted: each costs a node of the rule index, and what a whole load may hold in patterns is
// bounded in bytes (LoadCost), which bounds the nodes too.
std::optional<std::string> validate_path_length(std::string_view path);

// A semantic-version requirement such as "^1.0" or ">=1.0.0, <2.0.0".
std::optional<std::string> validate_version_requirement(std::string_view requirement);

}  // namespace tarn::policy
