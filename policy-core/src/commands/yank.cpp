/*
 * Yanks or unyanks one published policy version with a single authenticated PATCH request. Local
 * checks come first: a stored account, a token in it and a namespaced name, so a call that fails
 * one sends no request to change anything. The version is then taken from the caller or looked up,
 * the URL and the client are built, and the response status decides between 0 and 1. Names,
 * versions, reasons and registry messages pass through terminal_text before they are printed.
 */
#include "commands/yank.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/registry_answer.h"
#include "registry_client/defaults.h"
#include "registry_client/http_client.h"
#include "registry_client/http_registry.h"
#include "registry_client/registry_url.h"
#include "serialization/json_writer.h"
#include "text/terminal_text.h"

namespace tarn::policy::commands {
namespace {

using unicode::terminal_text;

constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

std::int32_t yank_policy(std::string_view name, const std::optional<std::string>& version,
                         bool undo, const std::optional<std::string>& reason,
                         std::string_view registry, platform::SecretStore* store,
                         const Console& console) {
  std::ostream& err = *console.err;
  const std::string_view base = registry.empty() ? kDefaultRegistryUrl : registry;

  const std::optional<Credentials> credentials = account_credentials(store);
  if (!credentials) {
    err << "Not logged in. Run `tarn auth login` first.\n";
    return 1;
  }
  // The token is optional in the stored record, so finding an account does not yet mean there is
  // something to authenticate with.
  if (!credentials->auth_token) {
    err << "No API token found. Run `tarn auth login` to re-authenticate.\n";
    return 1;
  }
  // Only the presence of a slash is tested here; the parts around it are left to policy_url.
  if (name.find('/') == std::string_view::npos) {
    err << "error: Policy name must be namespaced as 'author/name'\n";
    return 1;
  }

  std::string target_version;
  if (version) {
    target_version = *version;
  } else {
    auto metadata = fetch_policy_metadata(base, name);
    if (!metadata) {
      err << "error: Failed to determine latest version for '" << terminal_text(name)
          << "': " << terminal_text(metadata.error()) << "\n";
      return 1;
    }
    target_version = std::move(metadata->latest.version);
    // Names the version the lookup chose, since the user gave none and the request below changes
    // exactly that one.
    err << "No version specified, using latest: " << terminal_text(target_version) << "\n";
  }

  // Used twice: to build the URL and as the verb of the failure message.
  const std::string_view action = undo ? "unyank" : "yank";
  // The name and version become path segments: checked and encoded, never pasted.
  auto url = policy_url(without_trailing_slashes(base), name, target_version, action);
  if (!url) {
    err << "error: " << terminal_text(url.error()) << "\n";
    return 1;
  }

  auto client = http_client_builder().timeout(kRequestTimeout).build();
  if (!client) {
    err << "Error creating HTTP client: " << client.error() << "\n";
    return 1;
  }
  HttpRequest request;
  request.method = "PATCH";
  request.url = std::move(*url);
  request.bearer_token = credentials->auth_token;
  // A reason is sent only when yanking: "broken" gives {"reason":"broken"}. With `undo` a given
  // reason is neither sent nor reported.
  if (!undo && reason) {
    std::string body = "{\"reason\":";
    if (auto written = serialization::append_json_string(*reason, body); !written) {
      err << "error: " << terminal_text(written.error()) << "\n";
      return 1;
    }
    body += "}";
    request.body = std::move(body);
    request.content_type = "application/json";
  } else {
    // No body, said so: a server may otherwise wait for one until the connection ends.
    request.headers.emplace_back("Content-Length", "0");
  }

  auto response = client->send(request);
  if (!response) {
    err << "Error: " << terminal_text(response.error()) << "\n";
    return 1;
  }
  const std::string shown =
      fmt::format("{}@{}", terminal_text(name), terminal_text(target_version));
  if (is_success(response->status)) {
    if (undo) {
      err << "Unyanked " << shown << "\n";
    } else {
      err << "Yanked " << shown;
      if (reason) err << " (reason: " << terminal_text(*reason) << ")";
      err << "\n";
    }
    return 0;
  }
  // Falls back to the raw response body when no error message can be extracted from it.
  const std::string message = error_message_of(response->body).value_or(response->body);
  err << "error: Failed to " << action << " " << shown << " (" << status_text(response->status)
      << "): " << terminal_text(message) << "\n";
  return 1;
}

}  // namespace tarn::policy::commands
