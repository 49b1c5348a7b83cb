/*
 * Keeps the tab selection and carries a prompt link from its URL to the prompt on screen.
 * handleOpenURLs parses each URL with promptIdFromURL and passes a valid id to
 * AppState::navigateToPrompt, which marks the prompt in the store at once or remembers the id in
 * awaitedPrompt_. The store observer set up in the constructor finishes a remembered request when
 * the prompt arrives.
 */
#include "AppState.h"

#include <algorithm>
#include <string>
#include <utility>

#include "AppLog.h"

namespace tarn::app {

namespace {

bool holds(const PromptStore& store, const Uuid& id) {
  const auto& prompts = store.prompts();
  return std::any_of(prompts.begin(), prompts.end(),
                     [&](const PromptItem& p) { return p.id == id; });
}

}  // namespace

AppState::AppState() {
  promptStore_.observe([this](PromptStore::Field field) {
    if (field != PromptStore::Field::prompts || !awaitedPrompt_) return;
    if (!holds(promptStore_, *awaitedPrompt_)) return;
    // Emptied before the setters run, so the request is served once and later list changes leave
    // the highlight alone.
    const Uuid id = *std::exchange(awaitedPrompt_, std::nullopt);
    promptStore_.setHighlightedPromptId(id);
    promptStore_.setScrollToPromptId(id);
    appLog().info("Navigating to prompt " + id.text());
  });
}

void AppState::setSelectedTab(AppTab tab) {
  selectedTab_ = tab;
  for (const auto& observer : tabObservers_) observer(tab);
}

void AppState::navigateToPrompt(const Uuid& id) {
  navigatedToPrompt_ = true;
  // Reset first, since a filter left on could hide the prompt about to be highlighted.
  promptStore_.setFilter(PromptFilter::all());
  if (holds(promptStore_, id)) {
    awaitedPrompt_.reset();
    promptStore_.setHighlightedPromptId(id);
    promptStore_.setScrollToPromptId(id);
    appLog().info("Navigating to prompt " + id.text());
  } else {
    // Only the latest request is kept: a second id replaces one still awaited.
    awaitedPrompt_ = id;
    appLog().info("No prompt found for " + id.text() + ", switching to Prompts tab");
  }
  setSelectedTab(AppTab::policies);
}

void AppState::pickInitialTab(bool allOK) {
  if (hasPickedInitialTab_) return;
  hasPickedInitialTab_ = true;
  // The user asked for a prompt: the services' state is theirs to look at next.
  if (!allOK && !navigatedToPrompt_) setSelectedTab(AppTab::setup);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the end or
    // "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<Uuid> promptIdFromURL(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || url.substr(0, schemeEnd) != "tarn") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // npos is the largest value, so the minimum is the earlier delimiter, or the whole text when
  // neither occurs.
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  const auto pathStart = rest.find('/');
  std::string_view host = rest.substr(0, pathStart);
  // User info and port are cut off: "me@prompt:80" leaves "prompt".
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host != "prompt" || pathStart == std::string_view::npos) return std::nullopt;
  // Components after the root "/", empty ones skipped as a path's components are.
  std::string_view path = rest.substr(pathStart + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.empty()) return std::nullopt;
  // Decoded only after the split, so an encoded "%2F" cannot start a new component.
  return Uuid::parse(percentDecoded(first));
}

void handleOpenURLs(AppState& state, const std::vector<std::string>& urls,
                    const std::function<void()>& activate) {
  for (const auto& url : urls) {
    const auto id = promptIdFromURL(url);
    if (!id) continue;
    if (activate) activate();
    state.navigateToPrompt(*id);
  }
}

}  // namespace tarn::app
