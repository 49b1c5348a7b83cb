/*
 * Small helpers for registry commands: they extract the error text from a JSON body, choose where
 * credentials are loaded from and trim a base URL.
 */
#include "commands/registry_answer.h"

#include "json/json_document.h"

namespace tarn::policy::commands {

std::optional<std::string> error_message_of(std::string_view body) {
  auto document = json::parse_json_document(body);
  if (!document || document->kind != json::Node::Kind::Object) return std::nullopt;
  // A repeated key counts with its last value, as a JSON object map keeps it.
  const json::Node* message = nullptr;
  for (const json::Node::Member& member : document->members) {
    if (member.key == "message") message = &member.value;
  }
  // Null means the key did not occur; a last value that is not a string gives nothing, even if an
  // earlier one was.
  if (message == nullptr || message->kind != json::Node::Kind::String) return std::nullopt;
  return message->text;
}

std::optional<Credentials> account_credentials(platform::SecretStore* store) {
  return store ? load_credentials(*store) : load_credentials();
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace tarn::policy::commands
