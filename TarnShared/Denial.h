#pragma once

// A denial: one operation of a sandboxed process that the sandbox refused and reports to the
// user, and the JSON form in which it crosses processes:
//   {"file":{"_0":{"path":…,"operation":…,"processName":…}}}   (likewise "network", "exec",
//   "signal", "ioDevice"), processName left out when absent.
// Records compare and hash as Unicode text (canonically equivalent strings are equal).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "TarnShared/JSONDecoding.h"

namespace tarn {

struct FileDenial {
  std::string path;
  std::string operation;  // "read", "write", "create", "delete", "rename" from the daemon
  std::optional<std::string> processName;
  bool operator==(const FileDenial& other) const;
};

struct NetworkDenial {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> processName;
  // The address the flow went to, when `host` is the name it was judged by ("address" in JSON,
  // left out when absent; a reader that does not know it skips it).
  std::optional<std::string> address = std::nullopt;
  bool operator==(const NetworkDenial& other) const;
};

struct ExecDenial {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> processName;
  bool operator==(const ExecDenial& other) const;
};

struct SignalDenial {
  std::int32_t sig = 0;  // macOS numbering
  std::int32_t targetPid = 0;
  std::optional<std::string> processName;

  // "SIGTERM", ...; "signal(<n>)" for a number without a name.
  std::string signalName() const;
  bool operator==(const SignalDenial& other) const;
};

struct IoDeviceDenial {
  std::string userClientClass;
  std::optional<std::string> processName;
  bool operator==(const IoDeviceDenial& other) const;
};

class Denial {
 public:
  // The cases in order; the index matters for hashing and for the order of kinds in summaries.
  enum class Case : std::uint8_t { file = 0, network = 1, exec = 2, signal = 3, ioDevice = 4 };
  using Payload = std::variant<FileDenial, NetworkDenial, ExecDenial, SignalDenial, IoDeviceDenial>;

  Denial(FileDenial d) : payload_(std::move(d)) {}
  Denial(NetworkDenial d) : payload_(std::move(d)) {}
  Denial(ExecDenial d) : payload_(std::move(d)) {}
  Denial(SignalDenial d) : payload_(std::move(d)) {}
  Denial(IoDeviceDenial d) : payload_(std::move(d)) {}

  Case denialCase() const noexcept { return static_cast<Case>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

  // "file", "network", "exec", "signal", "iodevice" (all lower case).
  std::string typeString() const;
  // The path, "host:port", the path, "<signal name>->pid(<pid>)", or the user-client class.
  std::string target() const;
  const std::optional<std::string>& processName() const noexcept;
  // The file operation of a file denial; absent for the others.
  std::optional<std::string> operation() const;
  // The address a network denial's named host was reached at; absent for the others.
  std::optional<std::string> address() const;

  bool operator==(const Denial& other) const { return payload_ == other.payload_; }

 private:
  Payload payload_;
};

// The identity of a denial for de-duplication; the process name is not part of it.
struct DenialKey {
  std::string policyPath;
  std::string type;
  std::string target;
  bool operator==(const DenialKey& other) const;
};

struct DenialHash {
  std::size_t operator()(const Denial& d) const;
};
struct DenialKeyHash {
  std::size_t operator()(const DenialKey& k) const;
};

nlohmann::ordered_json toJSON(const Denial& denial);
std::string encodeDenial(const Denial& denial);

Decoded<Denial> readDenial(const nlohmann::json& value, std::vector<std::string> path = {});
Decoded<Denial> decodeDenial(std::string_view json);

}  // namespace tarn
