/*
 * Implements login, logout and status for the registry account. Login opens a listener on the
 * loopback interface, sends the browser to the site with the listener's port and a random state,
 * and reads one callback request line from it. The code in that line is exchanged over HTTP for a
 * JSON record, which is parsed and saved in the secret store. Logout and status work on that
 * stored record alone. The commands take their store, error stream and, for login, browser opener
 * and time limits from AccountEnvironment, which falls back to the real ones.
 */
#include "credential_store/account_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <sodium.h>

#include "registry_client/defaults.h"
#include "registry_client/http_client.h"
#include "registry_client/registry_url.h"
#include "secrets/SecretStore.h"
#include "serialization/json_writer.h"
#include "serialization/utf8.h"
#include "signing/file_bytes.h"
#include "signing/hex.h"
#include "signing/sodium_init.h"

extern char** environ;

namespace tarn::policy {
namespace {

// Bounds both one recv and the whole line, in bytes, so a peer that sends no line feed cannot make
// the string grow further.
constexpr std::size_t kRequestLineBuffer = 8192;

// Must keep starting with "<!", which is how send_response tells HTML from plain text. Styles and
// the SVG are inline because browser_flow answers a single connection, so a separate stylesheet or
// image could not be fetched from it.
constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarn login successful</title>
<style>
  :root { color-scheme: light dark; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial,
         sans-serif; background: #f4f6f8; color: #1f2933; }
  @media (prefers-color-scheme: dark) { body { background: #14181c; color: #e4e7eb; }
    .card { background: #1f2429; box-shadow: none; } }
  .card { background: #ffffff; border-radius: 14px; padding: 40px 48px; text-align: center;
          box-shadow: 0 6px 24px rgba(15, 23, 42, 0.08); max-width: 420px; }
  h1 { font-size: 22px; margin: 18px 0 8px; }
  p { margin: 0; font-size: 15px; line-height: 1.5; opacity: 0.8; }
  svg { display: block; margin: 0 auto; }
</style>
</head>
<body>
<div class="card">
<svg width="56" height="56" viewBox="0 0 56 56" aria-hidden="true">
  <circle cx="28" cy="28" r="26" fill="#2f9e44"/>
  <path d="M17 29.5l7 7 15-16" fill="none" stroke="#ffffff" stroke-width="4.5"
        stroke-linecap="round" stroke-linejoin="round"/>
</svg>
<h1>You are logged in to Tarn</h1>
<p>You can close this tab and return to your terminal.</p>
</div>
</body>
</html>
)";

// Owns one descriptor and closes it on scope exit, which the many early returns of browser_flow
// rely on. Copying is deleted so that no descriptor is closed twice; a negative value means there
// is none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::ostream& err_of(const AccountEnvironment& env) { return env.err ? *env.err : std::cerr; }

// The store the commands use: the caller's, or the user's own.
struct StoreHandle {
  // Set only when the store was opened here. `store` then points into it, so the handle must
  // outlive every use of that pointer; a caller's store is borrowed and never freed.
  std::unique_ptr<platform::SecretStore> owned;
  platform::SecretStore* store = nullptr;
};
StoreHandle store_of(const AccountEnvironment& env) {
  StoreHandle h;
  if (env.store != nullptr) {
    h.store = env.store;
  } else {
    h.owned = platform::defaultSecretStore();
    // Stays null when the user has no store; load_from and browser_flow check for that.
    h.store = h.owned.get();
  }
  return h;
}

// A missing store counts as "not logged in", so callers need only one check.
std::optional<Credentials> load_from(const StoreHandle& h) {
  if (h.store == nullptr) return std::nullopt;
  return load_credentials(*h.store);
}

// Leaves auth_token out: this text goes to the user's terminal, and the token must not.
void print_account(std::ostream& err, const Credentials& c) {
  err << "Account: " << c.email << "\n";
  if (c.username) err << "Username: " << *c.username << "\n";
  if (c.organization) err << "Organization: " << *c.organization << "\n";
}

// Starts the opener directly, without a shell, so the '&' between the URL's parameters is plain
// text. Returns its exit status, or -1 when it cannot start or ends by a signal.
int run_opener(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  // A signal may interrupt the wait while the child still runs; stopping then would lose its
  // status and leave it unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// WHATWG percent-decoding: "%XX" becomes the byte, any other "%" stays, "+" stays "+".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a '/', while a trailing
    // "%2" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Reads the request line: up to the first line feed, at most one buffer's worth.
std::optional<std::string> read_request_line(int fd) {
  std::string line;
  char buffer[kRequestLineBuffer];
  while (line.size() < kRequestLineBuffer) {
    // Asks only for the room left under the limit, which the loop condition keeps above zero.
    const ssize_t n = ::recv(fd, buffer, kRequestLineBuffer - line.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // includes the read time-out
    }
    // The peer closed its side: what has arrived is returned even without a line feed, possibly
    // empty, and the parser decides whether it is usable.
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      // Drops header bytes that arrived in the same read as the line.
      line.resize(end + 1);
      break;
    }
  }
  if (!serialization::is_valid_utf8(line)) return std::nullopt;
  return line;
}

}  // namespace

std::string default_account_site() { return std::string(kDefaultRegistryUrl); }

std::string hex_encode(std::span<const std::uint8_t, 32> bytes) { return hex::encode(bytes); }

// Splits the line at white space and takes the second word as the target. "GET
// /?code=a%2Bb&state=9f HTTP/1.1" leaves the query "code=a%2Bb&state=9f", so code is "a+b" and
// state is "9f". The method and the path are not looked at.
std::optional<CallbackParameters> parse_callback_request_line(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  const std::string_view target = words[1];
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);

  std::optional<std::string> code;
  std::optional<std::string> state;
  // Takes one '&'-separated piece per round. Without a further '&', `amp` is npos, substr yields
  // the rest and the loop ends after that piece.
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    // Applies to each parameter, so one undecodable value rejects the request even if its name is
    // of no interest.
    if (!serialization::is_valid_utf8(value)) return std::nullopt;
    // Names are compared undecoded, and a repeated parameter overwrites the earlier one. "code"
    // without '=' counts as present but empty.
    if (name == "code") code = value;
    if (name == "state") state = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !state) return std::nullopt;
  return CallbackParameters{std::move(*code), std::move(*state)};
}

void send_response(int fd, std::string_view status, std::string_view body) {
  const std::string_view type = body.starts_with("<!") ? "text/html" : "text/plain";
  const std::string answer = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, type, body.size(), body);
  std::string_view rest = answer;
  while (!rest.empty()) {
    // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a closed browser
    // connection into an error return; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reports the stored record without asking the registry, so it cannot tell whether the token is
// still accepted.
std::int32_t auth_status(const AccountEnvironment& env) {
  std::ostream& err = err_of(env);
  const StoreHandle h = store_of(env);
  auto credentials = load_from(h);
  if (!credentials) {
    err << "Not logged in\nRun `tarn auth login` to authenticate\n";
    return 0;
  }
  print_account(err, *credentials);
  return 0;
}

std::int32_t auth_logout(const AccountEnvironment& env) {
  std::ostream& err = err_of(env);
  const StoreHandle h = store_of(env);
  // Passing this check also proves that h.store is not null, which the dereference below needs.
  if (!load_from(h)) {
    err << "Not logged in\n";
    return 0;
  }
  // Saying "Logged out" while the token is still stored would mislead: report the failure.
  if (auto deleted = delete_all_credentials(*h.store); !deleted) {
    err << "Error: " << deleted.error() << "\n";
    return 1;
  }
  err << "Logged out\n";
  return 0;
}

std::int32_t auth_login(bool force, std::string_view site, const AccountEnvironment& env) {
  const std::string base = site.empty() ? default_account_site() : std::string(site);
  // With `force` the stored record is not even read; a successful login then saves over it.
  if (!force) {
    const StoreHandle h = store_of(env);
    if (auto credentials = load_from(h)) {
      err_of(env) << "Already logged in as " << credentials->email
                  << "\nUse --force to re-authenticate\n";
      return 0;
    }
  }
  return browser_flow(base, env);
}

// The steps depend on their order: the listener's port goes into the login URL, the listener must
// be up before the browser can call back, and the record is saved only once the exchange answer
// has parsed. A failure before the save leaves an earlier record as it was.
std::int32_t browser_flow(std::string_view site, const AccountEnvironment& env) {
  std::ostream& err = err_of(env);

  // Close-on-exec keeps the opener started below from inheriting the socket.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    err << "Error: Could not start local listener: " << system_error_text(errno) << "\n";
    return 1;
  }
  // The address was bound with port 0, so the kernel picked a free port; only getsockname tells
  // which one.
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err << "Error: " << system_error_text(errno) << "\n";
    return 1;
  }
  const int port = ntohs(addr.sin_port);

  // libsodium must be initialised before its random generator is used.
  sodium::ensure_initialised();
  std::array<std::uint8_t, 32> random{};
  randombytes_buf(random.data(), random.size());
  const std::string state = hex_encode(random);
  const std::string login_url =
      fmt::format("{}/auth/login?port={}&state={}", site, port, percent_encode(state));

  // Flushed because the opener is waited for, and a buffered message would appear only afterwards.
  err << "Opening browser to log in to Tarn...\n" << std::flush;
  const int opened = env.open_browser ? env.open_browser(login_url) : run_opener(login_url);
  if (opened != 0) {
    err << "Could not open browser. Please try again.\n";
    return 1;
  }

  err << "Waiting for authentication...\n" << std::flush;
  // Starts after the opener has returned, so its running time does not count against the limit.
  // The steady clock is immune to changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  int accepted = -1;
  for (;;) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= env.callback_timeout) {
      err << "Error: Authentication timed out after "
          << std::chrono::duration_cast<std::chrono::seconds>(env.callback_timeout).count()
          << " seconds\nRun `tarn auth login` to try again\n";
      return 1;
    }
    pollfd p{listener.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(env.callback_timeout - waited);
    // Waits in slices of at most 100 ms. The added 1 makes up for truncation: with 0.4 ms left the
    // count is 0, and poll would return at once and spin.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(100, left.count() + 1)));
    if (ready < 0 && errno != EINTR) {
      err << "Error accepting connection: " << system_error_text(errno) << "\n";
      return 1;
    }
    if (ready <= 0) continue;
    accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) break;
    // A client that gave up between poll and accept, or a signal, is no reason to end the login;
    // the loop goes on within the same time limit.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      err << "Error accepting connection: " << system_error_text(errno) << "\n";
      return 1;
    }
  }
  // The first accepted connection decides the login: an unusable request on it ends the flow
  // instead of waiting for another.
  Fd connection(accepted);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The limit applies
  // to each recv, and a zero value would mean no limit.
  tv.tv_sec = static_cast<time_t>(env.read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((env.read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto line = read_request_line(connection.get());
  if (!line) {
    err << "Error: Failed to read callback request\n";
    return 1;
  }
  auto callback = parse_callback_request_line(*line);
  if (!callback) {
    send_response(connection.get(), "400 Bad Request", "Invalid callback request");
    err << "Error: Invalid callback from browser\n";
    return 1;
  }
  send_response(connection.get(), "200 OK", kSuccessPage);
  // The code is exchanged only if the callback carries the random value made for this very login.
  if (callback->state != state) {
    err << "Error: State parameter mismatch\n";
    return 1;
  }

  err << "Fetching API token...\n" << std::flush;
  auto client = http_client_builder().timeout(std::chrono::seconds(30)).build();
  if (!client) {
    err << "Error creating HTTP client: " << client.error() << "\n";
    return 1;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/auth/token", site);
  request.content_type = "application/json";
  std::string body = "{\"code\":";
  if (!serialization::append_json_string(callback->code, body)) body += "\"\"";
  body += "}";
  request.body = std::move(body);
  auto response = client->send(request);
  if (!response) {
    err << "Error: Failed to exchange authorization code: " << response.error() << "\n";
    return 1;
  }
  if (!is_success(response->status)) {
    err << "Error: Token exchange failed (" << status_text(response->status)
        << "): " << response->body << "\n";
    return 1;
  }
  auto credentials = credentials_from_json(response->body);
  if (!credentials) {
    err << "Error: Invalid token response: " << credentials.error() << "\n";
    return 1;
  }

  const StoreHandle h = store_of(env);
  // A missing store becomes the same error type as a failed save, so one check below handles both.
  auto saved = h.store != nullptr
                   ? save_credentials(*h.store, *credentials)
                   : tl::expected<void, std::string>(tl::unexpected(
                         std::string("Failed to save credentials: no secret store is available")));
  if (!saved) {
    err << "Error: " << saved.error() << "\n";
    return 1;
  }
  err << "Logged in\n\n";
  print_account(err, *credentials);
  return 0;
}

}  // namespace tarn::policy
