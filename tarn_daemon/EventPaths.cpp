/*
 * Turns the files, executables and names carried by an event into owned path texts. A missing file
 * or unreadable path becomes "<unknown>", and an unreadable name becomes an empty text. Two
 * routines treat symbolic links differently: one follows the link and the other keeps it, and both
 * mark a link by filling `linkPath`, which callers test to choose the path to judge. The joining
 * and splitting helpers work on text alone and never touch the file system.
 */
#include "EventPaths.h"

#include "LinkTargets.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace tarn::daemon {

namespace es = platform::es;

EventFilePath resolvedPath(const es::es_file_t* file) {
  if (file == nullptr) return {std::string(kUnknownPath), std::nullopt};
  auto text = es::stringTokenText(file->path);
  if (!text) return {std::string(kUnknownPath), std::nullopt};
  if (!S_ISLNK(file->stat.st_mode)) return {std::move(*text), std::nullopt};
  // The link's own path, as delivered, is what is resolved (the kernel reads it to the first NUL
  // too); never into a fixed buffer.
  const std::string own = file->path.substr(0, file->path.find('\0'));
  const auto real = linkTarget(own);
  // A link that can't be resolved is reported like a plain file, at its own path and with
  // `linkPath` empty.
  if (!real) return {std::move(*text), std::nullopt};
  auto target = es::stringTokenText(*real);
  if (!target) return {std::move(*text), std::nullopt};
  return {std::move(*target), std::move(*text)};
}

EventFilePath ownPath(const es::es_file_t* file) {
  if (file == nullptr) return {std::string(kUnknownPath), std::nullopt};
  auto text = es::stringTokenText(file->path);
  if (!text) return {std::string(kUnknownPath), std::nullopt};
  if (!S_ISLNK(file->stat.st_mode)) return {std::move(*text), std::nullopt};
  return {*text, *text};
}

std::string appendPathComponent(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + name.size() + 1);
  joined.append(dir);
  // The separator goes only between two non-empty parts. A `dir` of "/a/" and a `name` of "b"
  // first give "/a//b", which the loop below reduces to "/a/b".
  if (!dir.empty() && !name.empty()) joined += '/';
  joined.append(name);
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // The root is returned whole, since cutting after its only slash would leave nothing. The result
  // is a view into the caller's text and must not outlive it.
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

std::string processPath(const es::es_process_t& process) {
  auto text = es::stringTokenText(process.executable.path);
  return text ? std::move(*text) : std::string(kUnknownPath);
}

std::string nameText(std::string_view name) {
  auto text = es::stringTokenText(name);
  return text ? std::move(*text) : std::string();
}

}  // namespace tarn::daemon
