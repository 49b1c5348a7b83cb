#pragma once

// What identifies the product and its build, short session identifiers, and the check every
// listener runs on a new peer before it accepts it.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "log/Log.h"
#include "xpc/PeerIdentity.h"
#include "xpc/XPCConnection.h"

namespace tarn {

inline constexpr const char* tarnTeamIdentifier = "K4WDR8PQ2Z";
inline constexpr const char* tarnAppGroupIdentifier = "group.xyz.quorlin.tarn";

// The shared library's version and build number as the build recorded them; "unknown" and "0"
// when it recorded none. Services compare build numbers to notice a stale peer.
const std::string& tarnVersion();
const std::string& tarnBuildNumber();

// `length` characters, each drawn uniformly from the digits and A-Z with the kernel's random
// source.
std::string generateBase36SessionId(std::size_t length);

// The outcome of the peer check. The payload alternatives carry the error number of the call
// that failed.
class XPCVerificationResult {
 public:
  enum class Kind {
    failedToGetSecCode,         // the peer process could not be pinned or inspected
    failedToCreateRequirement,  // this installation's own executables could not be listed
    validationFailed,           // the peer's executable could not be examined
    success,
    unsigned_,     // "unsigned": the peer's executable is not a sound file (replaced, or
                   // writable or owned by others)
    teamMismatch,  // a sound file, but not one of this installation's executables
  };

  static XPCVerificationResult of(Kind kind, std::int32_t status = 0) {
    return XPCVerificationResult(kind, status);
  }

  Kind kind() const noexcept { return kind_; }
  std::int32_t status() const noexcept { return status_; }
  // The case name, with the status in parentheses for the three that carry one.
  std::string text() const;
  bool operator==(const XPCVerificationResult&) const = default;

 private:
  XPCVerificationResult(Kind kind, std::int32_t status)
      : kind_(kind), status_(hasStatus(kind) ? status : 0) {}
  static bool hasStatus(Kind kind) noexcept {
    return kind == Kind::failedToGetSecCode || kind == Kind::failedToCreateRequirement ||
           kind == Kind::validationFailed;
  }
  Kind kind_;
  std::int32_t status_;
};

// One installation of the product: a root with bin/ (tarn, Tarn, tarn-agent) and libexec/
// (tarn-daemon, tarn-network-extension).
inline constexpr std::array<const char*, 5> kInstallationExecutables = {
    "bin/tarn", "bin/Tarn", "bin/tarn-agent", "libexec/tarn-daemon",
    "libexec/tarn-network-extension"};

struct Installation {
  std::string root;
  uid_t ownerUid = 0;  // besides root, the user whose files count as the installation's

  // The installation this library was loaded from (the parent of its directory), owned by root
  // or by the user running this process; the error number when that cannot be told.
  static tl::expected<Installation, int> ofThisLibrary();

  // Whether `path` names one of the installation's executables (by path, as /proc shows a
  // process's executable).
  bool holdsExecutable(std::string_view path) const;
};

// Checks the peer the kernel recorded at connect: its executable (through its pinned pidfd) must
// be one of the installation's executables, a regular file owned by root or the installation's
// user and writable by neither group nor others. Logs one line through `logger`.
XPCVerificationResult verifyPeer(const platform::PeerIdentity& peer,
                                 const Installation& installation, const platform::Logger& logger);

// The check of a newly accepted connection against this library's installation.
XPCVerificationResult verifyXPCClient(const platform::XPCConnection& connection,
                                      const platform::Logger& logger);
bool isXPCClientVerified(const platform::XPCConnection& connection, const platform::Logger& logger);

// Listeners take the check as a value, so tests can run one against an installation of their
// own.
using PeerCheck =
    std::function<XPCVerificationResult(const platform::XPCConnection&, const platform::Logger&)>;

}  // namespace tarn
