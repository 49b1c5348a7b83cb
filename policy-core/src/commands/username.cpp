/*
 * Makes sure that the logged-in account has a username before something is published under it. The
 * account is fetched with the stored token, and a username in the answer is returned at once.
 * Otherwise the user is prompted in a loop, where each candidate is checked locally before it is
 * claimed at the registry with the same token. Failures come back as a PublishError whose kind
 * separates a missing login, a missing username and everything else.
 */
#include "commands/username.h"

#include <fmt/format.h>

#include "commands/registry_answer.h"
#include "json/json_document.h"
#include "registry_client/http_client.h"
#include "serialization/json_writer.h"
#include "text/lower_case.h"
#include "text/terminal_text.h"
#include "text/unicode.h"

namespace tarn::policy::commands {
namespace {

using unicode::terminal_text;

// Both bounds are inclusive. They are also written out in the prompt and in the length message, so
// all three places must change together.
constexpr std::size_t kMinUsername = 2;
constexpr std::size_t kMaxUsername = 39;

PublishError upload_failed(std::string detail) {
  return PublishError{PublishError::Kind::UploadFailed, std::move(detail)};
}

// A client that cannot be created and a request that fails both come back as the same kind of
// string, so callers report both as a failure to reach the registry.
tl::expected<HttpResponse, std::string> send(HttpRequest request) {
  auto client = http_client();
  if (!client) return tl::unexpected(client.error());
  return client->send(request);
}

// The answer's `username` when it is a string; nothing when it is absent, null or not a string.
tl::expected<std::optional<std::string>, PublishError> username_of(std::string_view body) {
  auto document = json::parse_json_document(body);
  if (!document) {
    const json::Position at = json::position_before(body, document.error().end);
    return tl::unexpected(upload_failed(fmt::format("Invalid response: {} at line {} column {}",
                                                    document.error().message, at.line, at.column)));
  }
  const json::Node* username = nullptr;
  // There is no early exit, so the last of several "username" members counts:
  // {"username":null,"username":"ab"} gives "ab".
  for (const json::Node::Member& member : document->members) {
    if (member.key == "username") username = &member.value;
  }
  // An empty optional is not an error here; it is what leads the caller to prompt for a name.
  if (username == nullptr || username->kind != json::Node::Kind::String) return std::nullopt;
  return username->text;
}

// One claim; nothing when the registry accepted it, else the message to show.
std::optional<std::string> claim(std::string_view registry, const std::string& token,
                                 std::string_view candidate) {
  std::string body = "{\"username\":";
  // The surrounding text has no quotes for the value, so the appended JSON string must bring its
  // own: "ab-1" gives {"username":"ab-1"}.
  if (auto written = serialization::append_json_string(candidate, body); !written) {
    return "error: " + written.error();
  }
  body += "}";
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/username", registry);
  request.bearer_token = token;
  request.body = std::move(body);
  request.content_type = "application/json";
  auto response = send(std::move(request));
  if (!response) return "Failed to reach registry: " + response.error();
  if (is_success(response->status)) return std::nullopt;
  // Prefers the message inside the registry's answer and falls back to the whole body. Either one
  // is remote text, so it is passed through terminal_text before it is shown.
  return "error: " + terminal_text(error_message_of(response->body).value_or(response->body));
}

tl::expected<std::string, PublishError> claim_username(std::string_view registry,
                                                       const std::string& token,
                                                       const Console& console) {
  std::ostream& err = *console.err;
  err << "Publishing requires a username (used as your policy namespace).\n"
      << "Usernames are 2-39 characters, lowercase alphanumeric and hyphens, starting with a "
         "letter.\n\n";
  // Ends when a claim is accepted, at the end of input or on a blank line. An invalid name, a
  // refusal and a failed request all lead to another prompt.
  for (;;) {
    // The prompt has no line break, so it is flushed to be visible before the read blocks.
    err << "Choose a username: " << std::flush;
    std::string line;
    if (!std::getline(*console.in, line)) {
      return tl::unexpected(PublishError{PublishError::Kind::UsernameRequired, {}});
    }
    const std::string_view trimmed = unicode::trim_white_space(line);
    if (trimmed.empty()) {
      return tl::unexpected(PublishError{PublishError::Kind::UsernameRequired, {}});
    }
    // Lower-casing comes before the check, so "Acme-1" is accepted and claimed as "acme-1" instead
    // of being rejected for its capital.
    const std::string candidate = unicode::to_lowercase(trimmed);
    if (auto problem = username_problem(candidate)) {
      err << *problem << "\n";
      continue;
    }
    auto refused = claim(registry, token, candidate);
    if (!refused) {
      err << "Username '" << candidate << "' claimed successfully.\n\n";
      return candidate;
    }
    err << *refused << "\nTry a different username.\n";
  }
}

}  // namespace

// Returns the first rule broken, or nothing for a valid name. The length test must stay first,
// because front() and back() need a non-empty string. "a-" passes the length, first-letter and
// character tests and fails on its last character; "a--b" fails only on the final test.
std::optional<std::string> username_problem(std::string_view candidate) {
  if (candidate.size() < kMinUsername || candidate.size() > kMaxUsername) {
    return "Username must be between 2 and 39 characters.";
  }
  if (candidate.front() < 'a' || candidate.front() > 'z') {
    return "Username must start with a letter.";
  }
  for (char c : candidate) {
    // Explicit ASCII ranges keep the result independent of the locale, and each byte of a
    // multi-byte UTF-8 character is refused.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return "Username may only contain lowercase letters, digits, and hyphens.";
    }
  }
  if (candidate.back() == '-') return "Username cannot end with a hyphen.";
  if (candidate.find("--") != std::string_view::npos) {
    return "Username cannot contain consecutive hyphens.";
  }
  return std::nullopt;
}

tl::expected<std::string, PublishError> ensure_username(std::string_view registry,
                                                        platform::SecretStore* store,
                                                        const Console& console) {
  const std::optional<Credentials> credentials = account_credentials(store);
  if (!credentials || !credentials->auth_token) {
    return tl::unexpected(PublishError{PublishError::Kind::NotLoggedIn, {}});
  }
  // Trailing slashes are dropped so that the appended "/api/..." does not follow a second slash.
  // The claim uses the same base.
  const std::string_view base = without_trailing_slashes(registry);
  HttpRequest request;
  request.url = fmt::format("{}/api/v1/account", base);
  request.bearer_token = credentials->auth_token;
  auto response = send(std::move(request));
  if (!response)
    return tl::unexpected(upload_failed("Failed to reach registry: " + response.error()));
  // Has to precede the general status test, which would report a rejected token as a failed upload
  // instead of a missing login.
  if (response->status == 401) {
    return tl::unexpected(PublishError{PublishError::Kind::NotLoggedIn, {}});
  }
  if (!is_success(response->status)) {
    return tl::unexpected(
        upload_failed("Failed to fetch account info: " + terminal_text(response->body)));
  }
  auto username = username_of(response->body);
  if (!username) return tl::unexpected(username.error());
  // The outer value says that the answer was parsed, the inner one whether the account already has
  // a username; only without one is the user asked.
  if (*username) return std::move(**username);
  return claim_username(base, *credentials->auth_token, console);
}

}  // namespace tarn::policy::commands
