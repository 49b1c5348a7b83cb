#pragma once

// The follow mode of `logs`: the records appended to the audit log, filtered by session and
// decision. Bytes arrive in whatever pieces the reads give; a record is judged only once its
// line break has arrived, so one written in two pieces is never lost.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cli {

class AuditFollower {
 public:
  AuditFollower(std::optional<std::string> session, bool denialsOnly)
      : session_(std::move(session)), denialsOnly_(denialsOnly) {}

  // The complete records in `bytes` (and in what came before it) that pass the filter,
  // unchanged and without their line break.
  std::vector<std::string> feed(std::string_view bytes);

  // Whether one record passes: a JSON object whose `session_id` and `decision`, when present,
  // are strings, with the session and decision asked for.
  bool passes(std::string_view line) const;

 private:
  std::optional<std::string> session_;
  bool denialsOnly_;
  std::string unfinished_;  // the bytes after the last line break so far
};

}  // namespace tarn::cli
