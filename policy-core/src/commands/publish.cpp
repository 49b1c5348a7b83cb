/*
 * Runs a publish as a chain of checks, any of which ends the run with status 1 and a message on
 * the error stream. The policy is parsed and validated first, then the username and the
 * dependencies are looked up, and only then is a bundle packed, so a policy refused earlier leaves
 * no bundle behind. The upload sends the bytes held in the pack result and does not read the
 * bundle file again. With `dry_run` the username check and the upload are left out, while the
 * dependency lookup still runs.
 */
#include "commands/publish.h"

#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/display_name.h"
#include "commands/registry_answer.h"
#include "commands/username.h"
#include "parser/parser.h"
#include "registry_client/http_client.h"
#include "registry_client/http_registry.h"
#include "registry_client/registry_url.h"
#include "text/terminal_text.h"
#include "validation/validation.h"

namespace tarn::policy::commands {
namespace {

using unicode::terminal_text;

// Writes "error: {message}" and gives the failure status.
std::int32_t fail(const Console& console, std::string_view message) {
  *console.err << "error: " << terminal_text(message, unicode::LineBreaks::Keep) << "\n";
  // Returned so that a caller can report and leave with one `return fail(...)`; the boolean checks
  // drop it and return false.
  return 1;
}

// The checks before packing; false after the failure lines were written.
bool check_before_packing(const Policy& policy, std::string_view file, const Console& console) {
  std::ostream& err = *console.err;
  if (auto valid = validate_for_publish(policy); !valid) {
    err << "error: " << terminal_text(file) << " has validation errors:\n";
    for (const ValidationError& e : valid.error()) err << "  - " << e.to_string() << "\n";
    return false;
  }
  // Warnings are printed only once validation has passed, and they do not stop the publish.
  for (const ValidationWarning& warning : get_warnings(policy)) {
    err << "warning: " << warning.to_string() << "\n";
  }
  // The dereference relies on validate_for_publish refusing a policy without a `publish` section,
  // so it must stay below that check.
  const PublishMetadata& publish = *policy.publish;
  if (!is_valid_policy_name(publish.name)) {
    fail(console, fmt::format("Invalid policy name '{}': must be namespaced as 'author/name' "
                              "(lowercase alphanumeric with hyphens)",
                              publish.name));
    return false;
  }
  if (!is_publishable_version(publish.version)) {
    fail(console, fmt::format("Invalid version '{}': must be valid semantic version (e.g., 1.0.0)",
                              publish.version));
    return false;
  }
  return true;
}

bool check_namespace(std::string_view name, std::string_view registry, platform::SecretStore* store,
                     const Console& console) {
  auto username = ensure_username(registry, store, console);
  if (!username) {
    fail(console, username.error().to_string());
    return false;
  }
  // The name has passed is_valid_policy_name by now, so a slash is expected. For 'alice/web' it is
  // at 5 and the namespace is 'alice'; with the username 'bob' the message proposes 'bob/web'.
  const std::size_t slash = name.find('/');
  const std::string_view namespace_ = name.substr(0, slash);
  if (namespace_ == *username) return true;
  const std::string user = terminal_text(*username);
  *console.err << "error: Cannot publish under namespace '" << namespace_ << "': your username is '"
               << user << "'\n"
               << "       Change the policy name to '" << user << "/" << name.substr(slash + 1)
               << "' or log in as '" << namespace_ << "'\n";
  return false;
}

bool check_dependencies_exist(const Policy& policy, std::string_view registry,
                              const Console& console) {
  if (!policy.dependencies) return true;
  const auto registry_deps = policy.dependencies->registry_deps();
  // Copied into an ordered map so that the lookups, and with them the first dependency reported,
  // follow name order whatever order registry_deps gives.
  const std::map<std::string, std::string> sorted(registry_deps.begin(), registry_deps.end());
  for (const auto& [dependency, requirement] : sorted) {
    // Any failed fetch ends the check here, with its own error text after the 'not found' wording.
    if (auto metadata = fetch_policy_metadata(registry, dependency); !metadata) {
      fail(console,
           fmt::format("Registry dependency '{}' not found: {}", dependency, metadata.error()));
      return false;
    }
  }
  return true;
}

tl::expected<PublishResult, PublishError> pack(const std::filesystem::path& policy_path,
                                               const std::filesystem::path& readme_path) {
  std::error_code ec;
  // The README is optional: a missing file, or one whose existence cannot be determined, leaves
  // `readme` empty and packing goes on without it.
  std::optional<std::filesystem::path> readme;
  if (std::filesystem::exists(readme_path, ec)) readme = readme_path;
  return create_unsigned_bundle(policy_path, readme);
}

}  // namespace

std::int32_t publish_policy(std::string_view policy_path, std::string_view readme_path,
                            bool dry_run, std::string_view registry, platform::SecretStore* store,
                            const Console& console) {
  const std::string file = display_name(policy_path);
  const std::filesystem::path resolved = resolve_path(policy_path);
  const std::filesystem::path readme = resolve_path(readme_path);

  std::error_code ec;
  // The error_code overload returns false on a failed lookup instead of throwing, so an
  // unreachable path is reported as not found too.
  if (!std::filesystem::exists(resolved, ec)) {
    return fail(console, "Policy file not found: " + file);
  }
  auto policy = parse_policy_file(resolved);
  if (!policy) {
    return fail(console, fmt::format("Failed to parse {}: {}", file, policy.error().to_string()));
  }
  if (!check_before_packing(*policy, file, console)) return 1;
  const std::string& name = policy->publish->name;
  const std::string& version = policy->publish->version;
  // Ownership of the namespace matters only for a real upload, so a dry run skips the username
  // lookup.
  if (!dry_run && !check_namespace(name, registry, store, console)) return 1;
  if (!check_dependencies_exist(*policy, registry, console)) return 1;

  // Packing reads and checks the file anew, and the name, version and bytes handed to the upload
  // come from `packed`.
  auto packed = pack(resolved, readme);
  if (!packed) return fail(console, "Failed to create bundle: " + packed.error().to_string());

  std::ostream& out = *console.out;
  if (dry_run) {
    out << "Dry run: policy validated and bundle created\n\n"
        << "  Policy:   " << packed->name << "@" << packed->version << "\n"
        << "  Bundle:   " << terminal_text(packed->bundle_path.string()) << "\n"
        << "  Registry: " << terminal_text(registry) << "\n";
    if (packed->readme_included) out << "  README:   included\n";
    out << "\nTo publish for real, run without --dry-run\n";
    return 0;
  }
  // Flushed because the upload blocks until the server answers, and the line could otherwise sit
  // in the buffer meanwhile.
  out << "Uploading " << packed->name << "@" << packed->version << " to " << terminal_text(registry)
      << "...\n"
      << std::flush;
  if (auto uploaded = upload_bundle(packed->bundle, packed->name, packed->version, registry, store);
      !uploaded) {
    return fail(console, uploaded.error().to_string());
  }
  out << "Published " << name << "@" << version << " successfully\n";
  return 0;
}

tl::expected<void, PublishError> upload_bundle(const std::vector<std::uint8_t>& bundle,
                                               std::string_view name, std::string_view version,
                                               std::string_view registry,
                                               platform::SecretStore* store) {
  const std::optional<Credentials> credentials = account_credentials(store);
  if (!credentials || !credentials->auth_token) {
    return tl::unexpected(PublishError{PublishError::Kind::NotLoggedIn, {}});
  }
  auto url = policy_url(without_trailing_slashes(registry), name, version);
  if (!url) return tl::unexpected(PublishError{PublishError::Kind::UploadFailed, url.error()});
  auto client = http_client();
  if (!client)
    return tl::unexpected(PublishError{PublishError::Kind::UploadFailed, client.error()});
  HttpRequest request;
  request.method = "PUT";
  request.url = std::move(*url);
  request.bearer_token = credentials->auth_token;
  // Built from an iterator range, so zero bytes inside the gzip data are kept.
  request.body = std::string(bundle.begin(), bundle.end());
  request.content_type = "application/gzip";
  auto response = client->send(request);
  if (!response) {
    return tl::unexpected(PublishError{PublishError::Kind::UploadFailed, response.error()});
  }
  // A request that went through can still be refused; the server's body is quoted through
  // terminal_text because it ends up on a terminal.
  if (!is_success(response->status)) {
    return tl::unexpected(
        PublishError{PublishError::Kind::UploadFailed,
                     fmt::format("Server returned {}: {}", status_text(response->status),
                                 terminal_text(response->body))});
  }
  return {};
}

}  // namespace tarn::policy::commands
