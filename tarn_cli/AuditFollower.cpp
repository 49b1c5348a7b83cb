/*
 * Cuts incoming bytes into lines and returns those that pass the filter. feed() keeps an
 * incomplete tail in unfinished_ for the next call, while passes() judges one line and changes
 * nothing.
 */
#include "AuditFollower.h"

#include <nlohmann/json.hpp>

#include "Utf8.h"

namespace tarn::cli {

std::vector<std::string> AuditFollower::feed(std::string_view bytes) {
  std::vector<std::string> out;
  unfinished_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto end = unfinished_.find('\n', start);
    if (end == std::string::npos) break;
    const std::string_view line(unfinished_.data() + start, end - start);
    if (!line.empty() && passes(line)) out.emplace_back(line);
    start = end + 1;
  }
  // Feeding "a\nb" judges "a" and leaves "b". Erasing waits until after the loop because each
  // `line` views this buffer.
  unfinished_.erase(0, start);
  return out;
}

bool AuditFollower::passes(std::string_view line) const {
  if (!isValidUTF8(line)) return false;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return false;
  // Fails only on a wrong type; a missing or null field leaves `value` empty.
  const auto field = [&](const char* key, std::optional<std::string>& value) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    value = it->get<std::string>();
    return true;
  };
  std::optional<std::string> sessionId, decision, eventType;
  if (!field("session_id", sessionId) || !field("decision", decision)) return false;
  // A record without a session_id compares unequal to any session asked for.
  if (session_ && sessionId != session_) return false;
  if (!denialsOnly_) return true;
  // Refused: denied by a rule, not decided by the policy (refused outside observe mode), or
  // one of the operations a session is never allowed.
  if (decision == "deny" || decision == "unknown") return true;
  return field("event_type", eventType) && eventType == "system_deny";
}

}  // namespace tarn::cli
