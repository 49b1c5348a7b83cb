#include "commands/logs.h"

#include <deque>
#include <fstream>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/decision.h"
#include "serialization/utf8.h"
#include "text/json_escape.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;

// What the reader looks at in one audit line.
struct AuditEventFilter {
  std::optional<std::string> session_id;
  std::optional<Decision> decision;
};

std::optional<Decision> decision_from_text(std::string_view s) {
  if (s == "allow") return Decision::Allow;
  if (s == "deny") return Decision::Deny;
  if (s == "unknown") return Decision::Unknown;
  return std::nullopt;
}

// Reads the filter from one line: an object with optional "session_id" and "decision" (other keys
// skipped, the two refused when repeated or mistyped), or an array of at most those two values.
class FilterReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  static std::optional<AuditEventFilter> read(std::string_view line) {
    FilterReader reader;
    bool ok = json::sax_parse(line.begin(), line.end(), &reader, json::input_format_t::json, true);
    if (!ok || reader.failed_ || !reader.done_) return std::nullopt;
    return reader.filter_;
  }

  bool null() override { return scalar(Value::Null, {}); }
  bool boolean(bool) override { return scalar(Value::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, {}); }
  bool string(string_t& s) override { return scalar(Value::String, s); }
  bool binary(binary_t&) override { return scalar(Value::Other, {}); }

  bool start_object(std::size_t) override {
    if (decision_object_) return fail();
    ++depth_;
    if (depth_ == 1) {
      top_ = Top::Object;
      return true;
    }
    if (depth_ == 2 && slot_ == Slot::Decision) {
      // The object form of a decision: one of the three texts as its only key, null as value.
      decision_object_ = true;
      decision_object_keys_ = 0;
      return true;
    }
    if (depth_ == 2 && slot_ != Slot::Skip) return fail();
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && decision_object_) {
      decision_object_ = false;
      if (decision_object_keys_ != 1) return fail();
      slot_ = Slot::Skip;
    }
    return close();
  }
  bool start_array(std::size_t) override {
    if (decision_object_) return fail();
    ++depth_;
    if (depth_ == 1) {
      top_ = Top::Array;
      return true;
    }
    if (depth_ == 2 && slot_ != Slot::Skip) return fail();
    return true;
  }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (k == "session_id") return select(Slot::SessionId, seen_session_);
      if (k == "decision") return select(Slot::Decision, seen_decision_);
      slot_ = Slot::Skip;
      return true;
    }
    if (depth_ == 2 && decision_object_) {
      ++decision_object_keys_;
      auto d = decision_from_text(k);
      if (!d) return fail();
      filter_.decision = d;
      return true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Slot { None, SessionId, Decision, Skip };
  enum class Value { Null, String, Other };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool select(Slot slot, bool& seen) {
    if (seen) return fail();  // a repeated key makes the line unreadable
    seen = true;
    slot_ = slot;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0)
      done_ = true;
    else if (depth_ == 1)
      slot_ = Slot::None;
    return true;
  }

  bool scalar(Value kind, std::string_view text) {
    if (depth_ == 0) return fail();  // a bare value is no record
    if (depth_ == 2 && decision_object_) {
      return kind == Value::Null ? true : fail();
    }
    if (depth_ != 1) return true;  // inside a skipped value
    if (top_ == Top::Array) {
      slot_ = array_index_ == 0 ? Slot::SessionId : array_index_ == 1 ? Slot::Decision : Slot::None;
      ++array_index_;
      if (slot_ == Slot::None) return fail();  // more than two values
    }
    switch (slot_) {
      case Slot::SessionId:
        if (kind == Value::String)
          filter_.session_id = std::string(text);
        else if (kind != Value::Null)
          return fail();
        break;
      case Slot::Decision:
        if (kind == Value::String) {
          filter_.decision = decision_from_text(text);
          if (!filter_.decision) return fail();
        } else if (kind != Value::Null) {
          return fail();
        }
        break;
      case Slot::None:
      case Slot::Skip:
        break;
    }
    if (top_ == Top::Object) slot_ = Slot::None;
    return true;
  }

  AuditEventFilter filter_;
  Top top_ = Top::None;
  Slot slot_ = Slot::None;
  int depth_ = 0;
  std::size_t array_index_ = 0;
  bool seen_session_ = false;
  bool seen_decision_ = false;
  bool decision_object_ = false;
  int decision_object_keys_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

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
      if (deny_only && line.find("\"deny\"") == std::string::npos) continue;
      // A line that is not valid UTF-8 is malformed like any other: skipped, not fatal.
      if (!serialization::is_valid_utf8(line)) continue;
      auto filter = FilterReader::read(line);
      if (!filter) continue;
      if (session && filter->session_id != *session) continue;
      if (deny_only && filter->decision != Decision::Deny) continue;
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
