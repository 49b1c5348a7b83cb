#include "audit/audit_event.h"

#include <time.h>

#include <array>
#include <charconv>

#include "text/json_escape.h"

namespace tarn::policy::audit {
namespace {

// Appends a record's keys in order. A key is given whole, with its separator, quotes and colon
// (and the opening quote of a string value), as a literal whose length is known when compiling:
// a record is some twenty appends of known sizes, not three per key of unknown ones.
class LineBuilder {
 public:
  explicit LineBuilder(std::string& out) : out_(out) {}

  template <std::size_t N>
  void literal(const char (&text)[N]) {
    out_.append(text, N - 1);
  }
  // `key` ends in the value's opening quote.
  template <std::size_t N>
  void string(const char (&key)[N], std::string_view value) {
    literal(key);
    text::append_json_escaped(out_, value);
    out_ += '"';
  }
  template <std::size_t N, typename Int>
  void number(const char (&key)[N], Int value) {
    literal(key);
    std::array<char, 16> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out_.append(digits.data(), end);
  }
  void timestamp(const Timestamp& t) {
    literal(R"({"timestamp":")");
    t.append_rfc3339(out_);
    out_ += '"';
  }
  // The decision texts need no escape.
  void decision(Decision d) {
    literal(R"(,"decision":")");
    out_ += to_string(d);
    out_ += '"';
  }
  void finish() { literal("}\n"); }

 private:
  std::string& out_;
};

struct KindWriter {
  LineBuilder& b;

  void operator()(const SessionStart& e) const {
    b.literal(R"(,"event_type":"session_start")");
    b.string(R"(,"cwd":")", e.cwd);
    b.number(R"(,"agent_pid":)", e.agent_pid);
    b.string(R"(,"agent_path":")", e.agent_path);
    b.string(R"(,"policy_path":")", e.policy_path);
  }
  void operator()(const SessionEnd& e) const {
    b.literal(R"(,"event_type":"session_end")");
    b.number(R"(,"process_count":)", e.process_count);
  }
  void operator()(const FileAccess& e) const {
    b.literal(R"(,"event_type":"file")");
    b.string(R"(,"path":")", e.path);
    b.string(R"(,"operation":")", to_string(e.operation));
    b.decision(e.decision);
  }
  void operator()(const NetworkAccess& e) const {
    b.literal(R"(,"event_type":"network")");
    b.string(R"(,"host":")", e.host);
    b.number(R"(,"port":)", e.port);
    b.decision(e.decision);
  }
  void operator()(const ExecAccess& e) const {
    b.literal(R"(,"event_type":"exec")");
    b.string(R"(,"target_path":")", e.target_path);
    b.decision(e.decision);
  }
  void operator()(const IoDeviceAccess& e) const {
    b.literal(R"(,"event_type":"io_device")");
    b.string(R"(,"class":")", e.class_name);
    b.decision(e.decision);
  }
  void operator()(const SignalAccess& e) const {
    b.literal(R"(,"event_type":"signal")");
    b.number(R"(,"target_pid":)", e.target_pid);
    b.string(R"(,"target_path":")", e.target_path);
    b.number(R"(,"signal":)", e.signal);
    b.decision(e.decision);
  }
  void operator()(const SystemDeny& e) const {
    b.literal(R"(,"event_type":"system_deny")");
    b.string(R"(,"event":")", e.event);
    b.string(R"(,"target":")", e.target);
  }
  void operator()(const ProcessAccess& e) const {
    b.literal(R"(,"event_type":"process_access")");
    b.number(R"(,"target_pid":)", e.target_pid);
    b.string(R"(,"event":")", e.event);
    b.decision(e.decision);
  }
  void operator()(const PolicyOverride& e) const {
    b.literal(R"(,"event_type":"policy_override")");
    b.string(R"(,"lifetime":")", e.lifetime);
    b.string(R"(,"target":")", e.target);
    if (e.operation) b.string(R"(,"operation":")", *e.operation);
  }
};

// Writes `value` as `width` decimal digits ending just before `end`.
void put_digits(char* end, unsigned value, int width) noexcept {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS" of a local time in seconds; every record of one second shares it, so
// each thread keeps the last one it made.
struct SecondText {
  std::time_t local_seconds = 0;
  bool valid = false;
  std::array<char, 32> text{};
  std::size_t size = 0;
};

std::string_view date_time_text(std::time_t local_seconds) noexcept {
  thread_local SecondText cache;
  if (cache.valid && cache.local_seconds == local_seconds) return {cache.text.data(), cache.size};
  struct tm t {};
  gmtime_r(&local_seconds, &t);
  // At least four characters, sign included, zero-padded after the sign, as "{:04}" prints.
  std::array<char, 24> year;
  const long long y = static_cast<long long>(t.tm_year) + 1900;
  std::array<char, 24> digits;
  const auto magnitude = static_cast<unsigned long long>(y < 0 ? -y : y);
  const auto width = static_cast<std::size_t>(
      std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr - digits.data());
  std::size_t n = 0;
  if (y < 0) year[n++] = '-';
  for (std::size_t pad = n + width; pad < 4; ++pad) year[n++] = '0';
  std::copy(digits.data(), digits.data() + width, year.data() + n);
  n += width;
  char* p = cache.text.data();
  std::copy(year.data(), year.data() + n, p);
  p += n;
  char rest[] = "-MM-DDTHH:MM:SS";
  put_digits(rest + 3, static_cast<unsigned>(t.tm_mon + 1), 2);
  put_digits(rest + 6, static_cast<unsigned>(t.tm_mday), 2);
  put_digits(rest + 9, static_cast<unsigned>(t.tm_hour), 2);
  put_digits(rest + 12, static_cast<unsigned>(t.tm_min), 2);
  put_digits(rest + 15, static_cast<unsigned>(t.tm_sec), 2);
  std::copy(rest, rest + 15, p);
  cache.size = n + 15;
  cache.local_seconds = local_seconds;
  cache.valid = true;
  return {cache.text.data(), cache.size};
}

// The UTC offset of a second. It changes only on a second's boundary, and local-time
// conversion takes a process-wide lock, so each thread keeps the last second it converted.
std::int32_t utc_offset_of(std::time_t seconds) noexcept {
  thread_local std::time_t cached_second = 0;
  thread_local std::int32_t cached_offset = 0;
  thread_local bool valid = false;
  if (valid && cached_second == seconds) return cached_offset;
  struct tm local {};
  localtime_r(&seconds, &local);
  cached_second = seconds;
  cached_offset = static_cast<std::int32_t>(local.tm_gmtoff);
  valid = true;
  return cached_offset;
}

}  // namespace

Timestamp Timestamp::now() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec), utc_offset_of(ts.tv_sec)};
}

void Timestamp::append_rfc3339(std::string& out) const {
  // The local time is the UTC time shifted by the offset.
  out += date_time_text(seconds + utc_offset);
  if (nanos != 0) {
    std::array<char, 10> fraction{'.'};
    int digits = 9;
    unsigned value = nanos;
    if (nanos % 1000000 == 0) {
      digits = 3;
      value = nanos / 1000000;
    } else if (nanos % 1000 == 0) {
      digits = 6;
      value = nanos / 1000;
    }
    put_digits(fraction.data() + 1 + digits, value, digits);
    out.append(fraction.data(), static_cast<std::size_t>(digits) + 1);
  }
  if (utc_offset == 0) {
    out += 'Z';
  } else {
    const std::int32_t off = utc_offset < 0 ? -utc_offset : utc_offset;
    char text[] = "+HH:MM";
    text[0] = utc_offset < 0 ? '-' : '+';
    put_digits(text + 3, static_cast<unsigned>(off / 3600), 2);
    put_digits(text + 6, static_cast<unsigned>(off % 3600 / 60), 2);
    out.append(text, 6);
  }
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

void AuditEvent::append_json_line(std::string& out) const {
  LineBuilder b(out);
  b.timestamp(timestamp);
  b.string(R"(,"session_id":")", session_id);
  if (pid != 0) b.number(R"(,"pid":)", pid);
  if (!process_path.empty()) b.string(R"(,"process_path":")", process_path);
  std::visit(KindWriter{b}, kind);
  b.finish();
}

std::string AuditEvent::to_json_line() const {
  std::string out;
  out.reserve(128);
  append_json_line(out);
  return out;
}

}  // namespace tarn::policy::audit
