#include "audit/audit_event.h"

#include <time.h>

#include <fmt/format.h>

#include "text/json_escape.h"

namespace tarn::policy::audit {
namespace {

class LineBuilder {
 public:
  LineBuilder() { out_.reserve(128); }

  void key(std::string_view name) {
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    out_ += '"';
    text::append_json_escaped(out_, value);
    out_ += '"';
  }
  template <typename Int>
  void number(std::string_view name, Int value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void decision(Decision d) { string("decision", to_string(d)); }
  std::string finish() {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

struct KindWriter {
  LineBuilder& b;

  void operator()(const SessionStart& e) const {
    b.string("event_type", "session_start");
    b.string("cwd", e.cwd);
    b.number("agent_pid", e.agent_pid);
    b.string("agent_path", e.agent_path);
    b.string("policy_path", e.policy_path);
  }
  void operator()(const SessionEnd& e) const {
    b.string("event_type", "session_end");
    b.number("process_count", e.process_count);
  }
  void operator()(const FileAccess& e) const {
    b.string("event_type", "file");
    b.string("path", e.path);
    b.string("operation", to_string(e.operation));
    b.decision(e.decision);
  }
  void operator()(const NetworkAccess& e) const {
    b.string("event_type", "network");
    b.string("host", e.host);
    b.number("port", e.port);
    b.decision(e.decision);
  }
  void operator()(const ExecAccess& e) const {
    b.string("event_type", "exec");
    b.string("target_path", e.target_path);
    b.decision(e.decision);
  }
  void operator()(const IoDeviceAccess& e) const {
    b.string("event_type", "io_device");
    b.string("class", e.class_name);
    b.decision(e.decision);
  }
  void operator()(const SignalAccess& e) const {
    b.string("event_type", "signal");
    b.number("target_pid", e.target_pid);
    b.string("target_path", e.target_path);
    b.number("signal", e.signal);
    b.decision(e.decision);
  }
  void operator()(const SystemDeny& e) const {
    b.string("event_type", "system_deny");
    b.string("event", e.event);
    b.string("target", e.target);
  }
  void operator()(const ProcessAccess& e) const {
    b.string("event_type", "process_access");
    b.number("target_pid", e.target_pid);
    b.string("event", e.event);
    b.decision(e.decision);
  }
  void operator()(const PolicyOverride& e) const {
    b.string("event_type", "policy_override");
    b.string("lifetime", e.lifetime);
    b.string("target", e.target);
    if (e.operation) b.string("operation", *e.operation);
  }
};

}  // namespace

Timestamp Timestamp::now() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  return Timestamp{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec),
                   static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::string Timestamp::to_rfc3339() const {
  // The local time is the UTC time shifted by the offset.
  std::time_t shifted = seconds + utc_offset;
  struct tm t {};
  gmtime_r(&shifted, &t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  if (utc_offset == 0) {
    out += 'Z';
  } else {
    std::int32_t off = utc_offset < 0 ? -utc_offset : utc_offset;
    out += fmt::format("{}{:02}:{:02}", utc_offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string AuditEvent::to_json_line() const {
  LineBuilder b;
  b.string("timestamp", timestamp.to_rfc3339());
  b.string("session_id", session_id);
  if (pid != 0) b.number("pid", pid);
  if (!process_path.empty()) b.string("process_path", process_path);
  std::visit(KindWriter{b}, kind);
  return b.finish();
}

}  // namespace tarn::policy::audit
