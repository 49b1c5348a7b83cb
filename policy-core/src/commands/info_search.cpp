/*
 * Asks a policy registry over HTTP and prints the answer for a person at a terminal. Both commands
 * build a URL on base_of, fetch it with get, check the status, parse the body and only then print,
 * so a failed request or an unreadable answer writes nothing to the normal output. Failures go
 * through fail, which supplies the exit code. Text from the registry or the user passes through
 * terminal_text on its way out, and new output should keep to that.
 */
#include "commands/info_search.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "commands/registry_answer.h"
#include "registry_client/defaults.h"
#include "registry_client/http_client.h"
#include "registry_client/records.h"
#include "registry_client/registry_url.h"
#include "text/terminal_text.h"

namespace tarn::policy::commands {
namespace {

using unicode::terminal_text;

constexpr std::uint64_t kMaxSearchLimit = 100;
constexpr std::size_t kVersionsShown = 10;

// Trailing slashes are dropped because the callers append paths that start with one; a registry
// ending in "/" would otherwise give "//api/v1".
std::string base_of(std::string_view registry) {
  return std::string(without_trailing_slashes(registry.empty() ? kDefaultRegistryUrl : registry));
}

// The answer of one GET, or the command's failure message.
tl::expected<HttpResponse, std::string> get(const std::string& url) {
  auto client = http_client();
  if (!client) return tl::unexpected("Failed to connect to registry: " + client.error());
  auto response = client->get(url);
  if (!response) return tl::unexpected("Failed to connect to registry: " + response.error());
  return response;
}

// Returns the exit code so that a caller can report and leave in one statement. The message is
// filtered here as a whole, so callers put raw names and error texts into it.
int fail(const Console& console, std::string_view message) {
  *console.err << "Error: " << terminal_text(message, unicode::LineBreaks::Keep) << "\n";
  return 1;
}

// A registry's multi-line text, one output line per line; a '\r' before a line end is dropped
// and a final line end starts no further line.
void print_lines(std::ostream& out, std::string_view indent, std::string_view text) {
  // For "a\r\nb\n" this prints a and b: each round takes the text up to the next line feed and
  // removes it together with that line feed. An empty line in the middle is still printed, as the
  // bare indent.
  while (!text.empty()) {
    // Without a further line feed, find gives npos and the minimum makes it the end of the text,
    // so an unfinished last line is taken whole.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    out << indent << terminal_text(line) << "\n";
    // The minimum matters for that last line: removing one more character than the view holds is
    // undefined behaviour.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

void print_info(std::ostream& out, const PolicyInfoResponse& info, std::string_view base,
                std::string_view name) {
  const PolicyVersionInfo& latest = info.latest;
  out << terminal_text(info.name) << " v" << terminal_text(latest.version) << "\n\n";
  if (latest.authors && !latest.authors->empty()) {
    std::string authors;
    for (const std::string& author : *latest.authors) {
      if (!authors.empty()) authors += ", ";
      authors += terminal_text(author);
    }
    out << "  Author: " << authors << "\n";
  }
  if (latest.license) out << "  License: " << terminal_text(*latest.license) << "\n";
  if (latest.homepage) out << "  Homepage: " << terminal_text(*latest.homepage) << "\n";
  if (latest.repository) out << "  Repository: " << terminal_text(*latest.repository) << "\n";
  out << "  Registry: " << terminal_text(fmt::format("{}/policies/{}", base, name)) << "\n";
  if (info.description) {
    out << "\n  Description:\n";
    print_lines(out, "    ", *info.description);
  }
  if (latest.dependencies && !latest.dependencies->empty()) {
    out << "\n  Dependencies:\n";
    // Copied into an ordered map so that the dependencies print by name, whatever order their
    // container has.
    const std::map<std::string, std::string> sorted(latest.dependencies->begin(),
                                                    latest.dependencies->end());
    for (const auto& [dependency, requirement] : sorted) {
      out << "    - " << terminal_text(dependency) << ": \"" << terminal_text(requirement)
          << "\"\n";
    }
  }
  // The section appears only from two versions on.
  if (info.versions.size() > 1) {
    out << "\n  Versions:\n";
    std::size_t shown = 0;
    // Walks the list from its back, so the entries at the end come first. With 13 versions, ten
    // are printed and the line below reports 3 more. The latest mark comes from comparing the text
    // with the latest version, not from the position.
    for (auto it = info.versions.rbegin(); it != info.versions.rend() && shown < kVersionsShown;
         ++it, ++shown) {
      out << "    - " << terminal_text(*it) << (*it == latest.version ? " (latest)" : "") << "\n";
    }
    if (info.versions.size() > kVersionsShown) {
      out << "    ... and " << info.versions.size() - kVersionsShown << " more\n";
    }
  }
}

}  // namespace

std::int32_t info_policy(std::string_view name, std::string_view registry, const Console& console) {
  const std::string base = base_of(registry);
  auto response = get(fmt::format("{}/api/v1/policies/{}", base, percent_encode(name)));
  if (!response) return fail(console, response.error());
  // Tested before the general status check, which would otherwise report an unknown name as a
  // plain HTTP error.
  if (response->status == 404) {
    return fail(console, fmt::format("Policy '{}' not found in the registry", name));
  }
  if (!is_success(response->status)) {
    return fail(console, "Registry returned error: HTTP " + status_text(response->status));
  }
  auto info = read_policy_info(response->body);
  if (!info) return fail(console, "Failed to parse policy info: " + info.error());
  print_info(*console.out, *info, base, name);
  return 0;
}

std::int32_t search_policies(std::string_view query, std::uint64_t limit, std::string_view registry,
                             const Console& console) {
  // A larger limit is lowered without a message: 500 is sent as 100. Smaller values, zero
  // included, go out unchanged.
  const std::uint64_t capped = std::min(limit, kMaxSearchLimit);
  auto response = get(fmt::format("{}/api/v1/search?q={}&limit={}", base_of(registry),
                                  percent_encode(query), capped));
  if (!response) return fail(console, response.error());
  if (!is_success(response->status)) {
    return fail(console, "Registry returned error: HTTP " + status_text(response->status));
  }
  auto found = read_search_response(response->body);
  if (!found) return fail(console, "Failed to parse search results: " + found.error());

  std::ostream& out = *console.out;
  // Finding nothing is a successful search, so this goes to the normal output and returns 0.
  if (found->results.empty()) {
    out << "No policies found matching '" << terminal_text(query) << "'\n";
    return 0;
  }
  for (const SearchResultItem& item : found->results) {
    // The namespace decides both parts of the line: with one, the entry reads namespace/name and
    // is marked community; without one, the bare name is marked blessed.
    const std::string shown =
        item.namespace_ ? fmt::format("{}/{}", *item.namespace_, item.name) : item.name;
    out << terminal_text(shown) << " (" << (item.namespace_ ? "community" : "blessed") << ") - "
        << terminal_text(item.description.value_or("No description")) << "\n";
  }
  // With 20 results out of a total of 57, this adds "Showing 20 of 57"; when everything was
  // returned, nothing is added.
  if (found->results.size() < found->total) {
    out << "\nShowing " << found->results.size() << " of " << found->total
        << " results. Use --limit to see more.\n";
  }
  return 0;
}

}  // namespace tarn::policy::commands
