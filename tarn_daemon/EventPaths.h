#pragma once

// How the files and processes of an event become the path texts the handlers judge and report.

#include <optional>
#include <string>
#include <string_view>

#include "es/EndpointSecurity.h"

namespace tarn::daemon {

inline constexpr std::string_view kUnknownPath = "<unknown>";

// A file of an event as a path text. A symbolic link is resolved to the path it leads to (a
// dangling or looping one stays at its own path); `linkPath` then keeps the link's own path, at
// which an operation that changes the link itself is judged as well.
struct EventFilePath {
  std::string path;
  std::optional<std::string> linkPath;
};

EventFilePath resolvedPath(const platform::es::es_file_t* file);
// For an operation that acts on a link itself (removing or moving it): the path as delivered,
// a link unresolved, with its own path in `linkPath` as resolvedPath gives it.
EventFilePath ownPath(const platform::es::es_file_t* file);
inline EventFilePath ownPath(const platform::es::es_file_t& file) { return ownPath(&file); }
inline EventFilePath resolvedPath(const platform::es::es_file_t& file) {
  return resolvedPath(&file);
}

// `dir` joined with `name` by one "/"; repeated slashes collapse and a trailing one goes (the
// root stays "/"). An empty name gives the directory itself.
std::string appendPathComponent(std::string_view dir, std::string_view name);

// The part after the last "/" (trailing slashes ignored); a text without "/" stays as it is.
std::string_view lastPathComponent(std::string_view path);

// The path of the process's executable as delivered, or "<unknown>".
std::string processPath(const platform::es::es_process_t& process);

// A name token's text, or the empty text when it has none.
std::string nameText(std::string_view name);

}  // namespace tarn::daemon
