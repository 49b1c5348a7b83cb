#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "credential_store/credentials.h"

namespace tarn::policy {

// What the account commands work with; each unset member means the real thing: the user's own
// secret store, the desktop's browser opener ("xdg-open URL", waited for), standard error, and
// the time limits of the login.
struct AccountEnvironment {
  platform::SecretStore* store = nullptr;
  // Shows the page; returns the opener's exit status (0: shown), or -1 when it cannot start.
  std::function<int(const std::string& url)> open_browser;
  std::ostream* err = nullptr;
  std::chrono::milliseconds callback_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
};

// The account web site used when none is given.
std::string default_account_site();

// `tarn auth login`: 0 after a login (or when already logged in without `force`), 1 after a
// failure; every message goes to the error stream.
std::int32_t auth_login(bool force, std::string_view site, const AccountEnvironment& env = {});
// `tarn auth logout`: 0 when logged out or when nobody was logged in; 1 when the stored
// credentials could not be deleted.
std::int32_t auth_logout(const AccountEnvironment& env = {});
// `tarn auth status`: always 0.
std::int32_t auth_status(const AccountEnvironment& env = {});

// The browser login against `site`, storing what the token exchange answers.
std::int32_t browser_flow(std::string_view site, const AccountEnvironment& env);

// 64 lower-case hexadecimal characters for 32 bytes.
std::string hex_encode(std::span<const std::uint8_t, 32> bytes);

// The code and state of the login callback's request line; nothing for a request that cannot be
// used (no target, no query, a missing parameter, a value that is not UTF-8 once decoded).
struct CallbackParameters {
  std::string code;
  std::string state;
};
std::optional<CallbackParameters> parse_callback_request_line(std::string_view line);

// One HTTP/1.1 answer on an accepted connection, in one write; a failure is ignored.
void send_response(int fd, std::string_view status, std::string_view body);

}  // namespace tarn::policy
