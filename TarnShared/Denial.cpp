/*
 * Gives denials their equality, hashing, display text and JSON form. Text is compared by canonical
 * Unicode equivalence, and the hashes run over normalized text, so equal values land in the same
 * bucket of a hash container. Encoding visits the payload and wraps its fields under a case name
 * and "_0"; decoding unwraps the same layers and then reads the fields for that case. Several
 * tables depend on the order or names of the payload types, so a new kind of denial has to be
 * added to all of them together.
 */
#include "TarnShared/Denial.h"

#include <fmt/format.h>

#include <functional>

#include "TarnShared/UnicodeText.h"

namespace tarn {
namespace {

// Two absent values are equal, but an absent value differs from an empty string.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || canonicallyEqual(*a, *b);
}

// Combines hash values in field order.
class Hasher {
 public:
  // Normalizing first keeps the hash in step with operator==: "é" as one code point and as "e"
  // plus a combining accent compare equal and must hash alike.
  void text(std::string_view s) { mix(std::hash<std::string>()(nfc(s))); }
  void optionalText(const std::optional<std::string>& s) {
    // The presence flag separates absent from empty, and also shows which of two neighbouring
    // optional fields held a text.
    mix(s.has_value());
    if (s) text(*s);
  }
  void integer(std::int64_t n) { mix(std::hash<std::int64_t>()(n)); }
  std::size_t value() const { return value_; }

 private:
  // The running value feeds back through the shifts, so the same fields in another order generally
  // give another hash.
  void mix(std::size_t h) { value_ ^= h + 0x9e3779b97f4a7c15ULL + (value_ << 6) + (value_ >> 2); }
  std::size_t value_ = 0;
};

// Indexed by denialCase(), so the order must follow that enumeration. The spelling must match the
// list in readDenial; "ioDevice" here is not the "iodevice" of typeString.
constexpr std::string_view kCaseKeys[] = {"file", "network", "exec", "signal", "ioDevice"};

}  // namespace

bool FileDenial::operator==(const FileDenial& o) const {
  return canonicallyEqual(path, o.path) && canonicallyEqual(operation, o.operation) &&
         sameText(processName, o.processName);
}

bool NetworkDenial::operator==(const NetworkDenial& o) const {
  return canonicallyEqual(host, o.host) && port == o.port && sameText(processName, o.processName) &&
         sameText(address, o.address);
}

bool ExecDenial::operator==(const ExecDenial& o) const {
  // The size check comes first because the loop indexes both lists up to args.size(). Arguments
  // are compared by position, so the same ones in another order are a different denial.
  if (!canonicallyEqual(path, o.path) || args.size() != o.args.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!canonicallyEqual(args[i], o.args[i])) return false;
  }
  return sameText(processName, o.processName);
}

bool SignalDenial::operator==(const SignalDenial& o) const {
  return sig == o.sig && targetPid == o.targetPid && sameText(processName, o.processName);
}

bool IoDeviceDenial::operator==(const IoDeviceDenial& o) const {
  return canonicallyEqual(userClientClass, o.userClientClass) &&
         sameText(processName, o.processName);
}

bool DenialKey::operator==(const DenialKey& o) const {
  return canonicallyEqual(policyPath, o.policyPath) && canonicallyEqual(type, o.type) &&
         canonicallyEqual(target, o.target);
}

std::string SignalDenial::signalName() const {
  // The numbers 17 to 20 follow the BSD numbering, which differs from that of Linux, so the host's
  // SIG constants cannot simply replace these literals. An unlisted number keeps its value in the
  // text: 11 gives "signal(11)".
  switch (sig) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 3:
      return "SIGQUIT";
    case 6:
      return "SIGABRT";
    case 9:
      return "SIGKILL";
    case 13:
      return "SIGPIPE";
    case 14:
      return "SIGALRM";
    case 15:
      return "SIGTERM";
    case 17:
      return "SIGSTOP";
    case 18:
      return "SIGTSTP";
    case 19:
      return "SIGCONT";
    case 20:
      return "SIGCHLD";
    default:
      return fmt::format("signal({})", sig);
  }
}

std::string Denial::typeString() const {
  // Indexed by the variant's alternative, so the entries must stay in the order of the payload
  // types.
  static constexpr std::string_view kTypes[] = {"file", "network", "exec", "signal", "iodevice"};
  return std::string(kTypes[payload_.index()]);
}

std::string Denial::target() const {
  // Host "localhost" with port 8080 gives "localhost:8080"; signal 9 to process 123 gives
  // "SIGKILL->pid(123)".
  struct Visitor {
    std::string operator()(const FileDenial& d) const { return d.path; }
    std::string operator()(const NetworkDenial& d) const {
      return fmt::format("{}:{}", d.host, d.port);
    }
    std::string operator()(const ExecDenial& d) const { return d.path; }
    std::string operator()(const SignalDenial& d) const {
      return fmt::format("{}->pid({})", d.signalName(), d.targetPid);
    }
    std::string operator()(const IoDeviceDenial& d) const { return d.userClientClass; }
  };
  return std::visit(Visitor{}, payload_);
}

const std::optional<std::string>& Denial::processName() const noexcept {
  // The explicit reference return type matters: a deduced one would return a copy, and the caller
  // would get a reference to a dead temporary. The result refers into this Denial and lives no
  // longer than its payload does.
  return std::visit(
      [](const auto& d) -> const std::optional<std::string>& { return d.processName; }, payload_);
}

std::optional<std::string> Denial::operation() const {
  if (const auto* f = std::get_if<FileDenial>(&payload_)) return f->operation;
  return std::nullopt;
}

std::optional<std::string> Denial::address() const {
  // nullopt therefore means either another kind of denial or a network denial with no address
  // recorded.
  if (const auto* n = std::get_if<NetworkDenial>(&payload_)) return n->address;
  return std::nullopt;
}

std::size_t DenialHash::operator()(const Denial& d) const {
  // Each overload feeds exactly the fields that its payload's operator== compares. A field added
  // there may be left out here at the cost of collisions, but a field hashed here and not compared
  // there would give equal denials different hashes.
  struct Visitor {
    Hasher& h;
    void operator()(const FileDenial& p) const {
      h.text(p.path);
      h.text(p.operation);
      h.optionalText(p.processName);
    }
    void operator()(const NetworkDenial& p) const {
      h.text(p.host);
      h.integer(p.port);
      h.optionalText(p.processName);
      h.optionalText(p.address);
    }
    void operator()(const ExecDenial& p) const {
      h.text(p.path);
      // The count goes in before the arguments, so lists of different lengths diverge from the
      // start.
      h.integer(static_cast<std::int64_t>(p.args.size()));
      for (const auto& a : p.args) h.text(a);
      h.optionalText(p.processName);
    }
    void operator()(const SignalDenial& p) const {
      h.integer(p.sig);
      h.integer(p.targetPid);
      h.optionalText(p.processName);
    }
    void operator()(const IoDeviceDenial& p) const {
      h.text(p.userClientClass);
      h.optionalText(p.processName);
    }
  };
  Hasher h;
  // The case goes in first, so an exec and an I/O device denial with the same text do not start
  // from the same state.
  h.integer(static_cast<std::int64_t>(d.denialCase()));
  // The visitor holds h by reference, so the fields reach the object whose value is returned.
  std::visit(Visitor{h}, d.payload());
  return h.value();
}

std::size_t DenialKeyHash::operator()(const DenialKey& k) const {
  // Covers the same three fields as DenialKey::operator==, and the two must change together.
  Hasher h;
  h.text(k.policyPath);
  h.text(k.type);
  h.text(k.target);
  return h.value();
}

// ordered_json keeps the insertion order, so the keys come out as written here. A file denial
// becomes {"file":{"_0":{"path":"/tmp/a","operation":"read"}}}; an absent process name leaves its
// key out instead of writing null.
nlohmann::ordered_json toJSON(const Denial& denial) {
  struct Visitor {
    nlohmann::ordered_json operator()(const FileDenial& d) const {
      nlohmann::ordered_json j;
      j["path"] = d.path;
      j["operation"] = d.operation;
      if (d.processName) j["processName"] = *d.processName;
      return j;
    }
    nlohmann::ordered_json operator()(const NetworkDenial& d) const {
      nlohmann::ordered_json j;
      j["host"] = d.host;
      j["port"] = d.port;
      if (d.processName) j["processName"] = *d.processName;
      if (d.address) j["address"] = *d.address;
      return j;
    }
    nlohmann::ordered_json operator()(const ExecDenial& d) const {
      nlohmann::ordered_json j;
      j["path"] = d.path;
      // Creates the key even when there are no arguments. The loop alone would then never add it,
      // and readPayload reads "args" as a required field.
      j["args"] = nlohmann::ordered_json::array();
      for (const auto& a : d.args) j["args"].push_back(a);
      if (d.processName) j["processName"] = *d.processName;
      return j;
    }
    nlohmann::ordered_json operator()(const SignalDenial& d) const {
      nlohmann::ordered_json j;
      j["sig"] = d.sig;
      j["targetPid"] = d.targetPid;
      if (d.processName) j["processName"] = *d.processName;
      return j;
    }
    nlohmann::ordered_json operator()(const IoDeviceDenial& d) const {
      nlohmann::ordered_json j;
      j["userClientClass"] = d.userClientClass;
      if (d.processName) j["processName"] = *d.processName;
      return j;
    }
  };
  nlohmann::ordered_json inner;
  inner["_0"] = std::visit(Visitor{}, denial.payload());
  nlohmann::ordered_json outer;
  outer[std::string(kCaseKeys[static_cast<std::size_t>(denial.denialCase())])] = std::move(inner);
  return outer;
}

std::string encodeDenial(const Denial& denial) {
  // Compact output on one line, with non-ASCII text kept as UTF-8. Bytes that are not valid UTF-8,
  // which a path may contain, become U+FFFD instead of making dump throw, so such a path does not
  // decode to its original bytes.
  return toJSON(denial).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Reads the fields in a fixed order and returns the first error, so later problems in the same
// object go unreported.
Decoded<Denial> readPayload(const std::string& name, const JSONObjectReader& r) {
  auto processName = [&]() { return r.optionalString("processName"); };
  if (name == "file") {
    auto path = r.string("path");
    if (!path) return tl::unexpected(path.error());
    auto operation = r.string("operation");
    if (!operation) return tl::unexpected(operation.error());
    auto process = processName();
    // Tests whether decoding worked, not whether a name is present: an absent name is a success
    // holding nullopt.
    if (!process) return tl::unexpected(process.error());
    return Denial(FileDenial{std::move(*path), std::move(*operation), std::move(*process)});
  }
  if (name == "network") {
    auto host = r.string("host");
    if (!host) return tl::unexpected(host.error());
    auto port = r.integer<std::uint16_t>("port");
    if (!port) return tl::unexpected(port.error());
    auto process = processName();
    if (!process) return tl::unexpected(process.error());
    auto address = r.optionalString("address");
    if (!address) return tl::unexpected(address.error());
    return Denial(NetworkDenial{std::move(*host), *port, std::move(*process), std::move(*address)});
  }
  if (name == "exec") {
    auto path = r.string("path");
    if (!path) return tl::unexpected(path.error());
    auto args = r.stringList("args");
    if (!args) return tl::unexpected(args.error());
    auto process = processName();
    if (!process) return tl::unexpected(process.error());
    return Denial(ExecDenial{std::move(*path), std::move(*args), std::move(*process)});
  }
  if (name == "signal") {
    auto sig = r.integer<std::int32_t>("sig");
    if (!sig) return tl::unexpected(sig.error());
    auto targetPid = r.integer<std::int32_t>("targetPid");
    if (!targetPid) return tl::unexpected(targetPid.error());
    auto process = processName();
    if (!process) return tl::unexpected(process.error());
    return Denial(SignalDenial{*sig, *targetPid, std::move(*process)});
  }
  // Reached for "ioDevice" without checking the name, relying on readDenial to admit only the five
  // known cases. A new case needs its own branch above this one.
  auto cls = r.string("userClientClass");
  if (!cls) return tl::unexpected(cls.error());
  auto process = processName();
  if (!process) return tl::unexpected(process.error());
  return Denial(IoDeviceDenial{std::move(*cls), std::move(*process)});
}

}  // namespace

Decoded<Denial> readDenial(const nlohmann::json& value, std::vector<std::string> path) {
  auto outer = JSONObjectReader::of(value, std::move(path));
  if (!outer) return tl::unexpected(outer.error());
  // These names must match kCaseKeys, or a denial written by toJSON could not be read back.
  auto name = outer->singleCase({"file", "network", "exec", "signal", "ioDevice"});
  if (!name) return tl::unexpected(name.error());
  auto caseObject = outer->object(*name);
  if (!caseObject) return tl::unexpected(caseObject.error());
  // Undoes the inner layer that toJSON adds, so the payload's fields are looked up one level below
  // the case name.
  auto payload = caseObject->object("_0");
  if (!payload) return tl::unexpected(payload.error());
  return readPayload(*name, *payload);
}

Decoded<Denial> decodeDenial(std::string_view json) {
  auto document = parseJSONDocument(json);
  // Text that is not valid JSON stops here with the parser's error, before any field is looked at.
  if (!document) return tl::unexpected(document.error());
  return readDenial(*document);
}

}  // namespace tarn
