#include "commands/logs.h"

#include <deque>
#include <fstream>
#include <iostream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/decision.h"
#include "json/json_document.h"
#include "serialization/utf8.h"
#include "text/json_escape.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;

// What the reader looks at in one audit line.
struct AuditEventFilter {
  std::optional<std::string> session_id;
  std::optional<Decision> decision;
  bool system_deny = false;  // an operation no session is ever allowed

  // Refused: denied by a rule, not decided by the policy (refused outside observe mode), or
  // never allowed.
  bool refused() const {
    return system_deny || decision == Decision::Deny || decision == Decision::Unknown;
  }
};

// Reads the filter from one line: an object whose "session_id" and "decision" are optional
// (other keys skipped; the two refused when repeated or mistyped), or an array of at most those
// two values. Nothing for an unreadable line.
std::optional<AuditEventFilter> read_filter(std::string_view line) {
  auto document = json::parse_json_document(line);
  if (!document) return std::nullopt;
  AuditEventFilter filter;
  auto take_session = [&](const json::Node& v) {
    if (v.kind == json::Node::Kind::String) filter.session_id = v.text;
    return v.kind == json::Node::Kind::String || v.kind == json::Node::Kind::Null;
  };
  auto take_decision = [&](const json::Node& v) {
    if (v.kind == json::Node::Kind::Null) return true;
    auto d = decision_from_json(v);
    if (d) filter.decision = *d;
    return d.has_value();
  };

  if (document->kind == json::Node::Kind::Array) {
    const auto& items = document->items;
    if (items.size() > 2) return std::nullopt;
    if (!items.empty() && !take_session(items[0])) return std::nullopt;
    if (items.size() == 2 && !take_decision(items[1])) return std::nullopt;
    return filter;
  }
  if (document->kind != json::Node::Kind::Object) return std::nullopt;
  bool seen_session = false, seen_decision = false;
  for (const auto& member : document->members) {
    bool ok = true;
    if (member.key == "session_id") {
      ok = !std::exchange(seen_session, true) && take_session(member.value);
    } else if (member.key == "decision") {
      ok = !std::exchange(seen_decision, true) && take_decision(member.value);
    } else if (member.key == "event_type") {
      filter.system_deny =
          member.value.kind == json::Node::Kind::String && member.value.text == "system_deny";
    }
    if (!ok) return std::nullopt;
  }
  return filter;
}

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

}  // namespace

bool read_logs(const fs::path& log_dir, std::uint64_t count,
               const std::optional<std::string>& session, bool deny_only, std::ostream& out,
               std::ostream& err) {
  std::vector<fs::path> files;
  for (int n = 5; n >= 1; --n) {
    fs::path p = log_dir / fmt::format("audit.{}.log", n);
    if (has_metadata(p)) files.push_back(std::move(p));
  }
  if (fs::path p = log_dir / "audit.log"; has_metadata(p)) files.push_back(std::move(p));
  if (files.empty()) {
    err << fmt::format("Error: No audit logs found in {}\n", log_dir.string())
        << "  Logs are created when the daemon runs and makes policy decisions.\n";
    return true;
  }

  // The session id stands in each line as a JSON string: look for it as the writer escapes it,
  // or an id holding a quote or a backslash would never pass.
  std::string session_text;
  if (session) text::append_json_escaped(session_text, *session);

  std::deque<std::string> kept;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      err << fmt::format("Warning: Failed to read {}: {}\n", file.string(),
                         std::error_code(errno, std::generic_category()).message());
      continue;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // Cheap substring tests before any JSON is read.
      if (session && line.find(session_text) == std::string::npos) continue;
      if (deny_only && line.find("\"deny\"") == std::string::npos &&
          line.find("\"unknown\"") == std::string::npos &&
          line.find("\"system_deny\"") == std::string::npos) {
        continue;
      }
      // A line that is not valid UTF-8 is malformed like any other: skipped, not fatal.
      if (!serialization::is_valid_utf8(line)) continue;
      auto filter = read_filter(line);
      if (!filter) continue;
      if (session && filter->session_id != *session) continue;
      if (deny_only && !filter->refused()) continue;
      if (count != 0 && kept.size() >= count) kept.pop_front();
      kept.push_back(std::move(line));
    }
    if (in.bad()) {
      err << fmt::format("Warning: Failed to read {}: {}\n", file.string(),
                         std::error_code(errno, std::generic_category()).message());
    }
  }
  for (const auto& l : kept) out << l << '\n';
  out.flush();
  return false;
}

bool read_logs(const fs::path& log_dir, std::uint64_t count,
               const std::optional<std::string>& session, bool deny_only) {
  return read_logs(log_dir, count, session, deny_only, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
