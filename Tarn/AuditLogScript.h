#pragma once

// The terminal script that shows one session's audit-log records: it echoes the command line,
// runs the command-line program's `logs --session <id>`, echoes its exit status and waits for
// Enter. Every value is quoted as one shell word, the echoed line too, so an id prints literally
// and runs nothing. The script goes into a private directory of the user (created 0700, refused
// when it is anything else), replacing an earlier one without following links.

#include <string>

#include <tl/expected.hpp>

namespace tarn::app {

// A value as one single-quoted shell word ("'" inside becomes "'\''").
std::string shellQuoted(const std::string& value);

std::string auditLogScriptText(const std::string& programPath, const std::string& sessionId);

// "tarn-logs-" + the id with "/" replaced by "_" + ".command".
std::string auditLogScriptName(const std::string& sessionId);

// The user's private directory for such scripts: $XDG_RUNTIME_DIR/tarn when that is set, else
// /tmp/tarn-<uid>; it must be a directory of this user closed to others.
tl::expected<std::string, std::string> privateScriptDirectory();

// Writes the script (mode 0755) and returns its path; an error when anything failed, in which
// case nothing is to be opened.
tl::expected<std::string, std::string> writeAuditLogScript(const std::string& directory,
                                                           const std::string& programPath,
                                                           const std::string& sessionId);

}  // namespace tarn::app
