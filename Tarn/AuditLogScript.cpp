/*
 * Builds a bash script for one session's logs and puts it on disk under a name fixed by the
 * session id. privateScriptDirectory yields the directory to pass to writeAuditLogScript, which
 * writes a temporary file beside the target and renames it into place, so the final name never
 * shows a half-written script. Failures come back as text that starts with the path concerned.
 */
#include "AuditLogScript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::app {

std::string shellQuoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string auditLogScriptText(const std::string& programPath, const std::string& sessionId) {
  const std::string command =
      shellQuoted(programPath) + " logs --session " + shellQuoted(sessionId);
  // The command is quoted a second time for echo: the quotes already added around each value are
  // then printed as part of the line.
  return "#!/bin/bash\necho " + shellQuoted("Running: " + command) + "\n" + command +
         "\necho \"Exit code: $?\"\nread -p \"Press enter to close\"";
}

std::string auditLogScriptName(const std::string& sessionId) {
  std::string name = sessionId;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "tarn-logs-" + name + ".command";
}

namespace {

tl::expected<void, std::string> ensurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(path + ": " + std::strerror(errno));
  }
  struct stat info {};
  // lstat, unlike stat, describes a link itself, so a link to a directory fails the test below;
  // mkdir's EEXIST says nothing about what is there.
  if (::lstat(path.c_str(), &info) != 0) return tl::unexpected(path + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return tl::unexpected(path + " is not a private directory of this user");
  }
  return {};
}

}  // namespace

tl::expected<std::string, std::string> privateScriptDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path = runtime != nullptr && *runtime == '/'
                         ? std::string(runtime) + "/tarn"
                         : "/tmp/tarn-" + std::to_string(::getuid());
  if (auto ok = ensurePrivateDirectory(path); !ok) return tl::unexpected(ok.error());
  return path;
}

tl::expected<std::string, std::string> writeAuditLogScript(const std::string& directory,
                                                           const std::string& programPath,
                                                           const std::string& sessionId) {
  const std::string path = directory + "/" + auditLogScriptName(sessionId);
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL fails if the name was taken again after the unlink, so the text goes into a file
  // created here.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return tl::unexpected(temporary + ": " + std::strerror(errno));
  const std::string text = auditLogScriptText(programPath, sessionId);
  // A short write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The mode given to open is reduced by the umask; fchmod sets 0755 exactly.
  const bool moded = ::fchmod(fd, 0755) == 0;
  const bool closed = ::close(fd) == 0;
  // The rename replaces whatever has the name, a link included, without following it.
  if (!written || !moded || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return tl::unexpected(path + ": " + why);
  }
  return path;
}

}  // namespace tarn::app
