/*
 * Checks how the app's state reacts to prompt URLs and to the first report on the services. URLs
 * go through handleOpenURLs, which calls the given activation and moves the tab, the filter and
 * the highlighted prompt. Everything runs synchronously on the test's thread, so results are
 * compared right after each call. A log sink and a tab observer record what the final state alone
 * would not show.
 */
#include "AppState.h"

#include <gtest/gtest.h>

#include <memory>

#include "log/Log.h"

namespace tarn::app {
namespace {

// Written in upper case, the form in which Uuid::text() gives it back.
const std::string kId = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Scheme and host must match in lower case exactly, while the UUID may be in either case. Further
// path parts and a query after the UUID do not matter.
TEST(PromptURLTest, OnlyTarnPromptURLsWithAUuidAreTaken) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"tarn://prompt/" + kId, true},
      {"tarn://prompt/" + kId + "/more/parts", true},
      {"tarn://prompt/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"tarn://prompt/" + kId + "?x=1", true},
      {"tarn://prompt/", false},
      {"tarn://prompt", false},
      {"tarn://prompt/not-a-uuid", false},
      {"tarn://other/" + kId, false},
      {"tarn://Prompt/" + kId, false},
      {"TARN://prompt/" + kId, false},
      {"https://prompt/" + kId, false},
      {"tarn:prompt/" + kId, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promptIdFromURL(c.url).has_value(), c.accepted) << c.url;
  }
  EXPECT_EQ(promptIdFromURL("tarn://prompt/" + kId)->text(), kId);
}

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSink(log);
    // Records each reported assignment, so a test can also see one that leaves the tab at the same
    // value.
    state.observeSelectedTab([this](AppTab t) { tabs.push_back(t); });
  }
  void TearDown() override { platform::setLogSink(nullptr); }
  // Adds a read denial for session S1 under a fresh id, so prompts made here differ even for equal
  // paths.
  Uuid add(const std::string& path) {
    const Uuid id = Uuid::random();
    state.promptStore().add(id, "S1", "/p/.tarn/policy.yml", FileDenial{path, "read", std::nullopt},
                            false);
    return id;
  }

  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  AppState state;
  std::vector<AppTab> tabs;
  int activations = 0;
  std::function<void()> activate = [this] { ++activations; };
};

TEST_F(AppStateTest, AHeldPromptIsHighlightedScrolledToAndShown) {
  const Uuid id = add("/a");
  // This filter does not match the prompt's session S1, so the expected filter of all() shows that
  // navigation really cleared it.
  state.promptStore().setFilter(PromptFilter::session("other"));
  state.setSelectedTab(AppTab::setup);
  handleOpenURLs(state, {"tarn://prompt/" + id.text()}, activate);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(state.promptStore().filter(), PromptFilter::all());
  EXPECT_EQ(state.promptStore().highlightedPromptId(), id);
  EXPECT_EQ(state.promptStore().scrollToPromptId(), id);
  EXPECT_EQ(state.selectedTab(), AppTab::policies);
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Navigating to prompt " + id.text()));
}

TEST_F(AppStateTest, AnUnknownPromptOnlyResetsTheFilterAndShowsThePoliciesTab) {
  const Uuid held = add("/a");
  // A highlight is set beforehand to show that an unknown id leaves it alone instead of clearing
  // it.
  state.promptStore().setHighlightedPromptId(held);
  state.promptStore().setFilter(PromptFilter::policy("/x"));
  state.setSelectedTab(AppTab::sessions);
  handleOpenURLs(state, {"tarn://prompt/" + kId}, activate);
  EXPECT_EQ(state.promptStore().filter(), PromptFilter::all());
  EXPECT_EQ(state.promptStore().highlightedPromptId(), held);
  EXPECT_EQ(state.selectedTab(), AppTab::policies);
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn",
                            "No prompt found for " + kId + ", switching to Prompts tab"));
}

TEST_F(AppStateTest, RejectedURLsDoNothingAndSeveralNavigateInTurn) {
  handleOpenURLs(state, {"tarn://other/" + kId, "tarn://prompt/nope"}, activate);
  EXPECT_EQ(activations, 0);
  // The observer saw nothing, so the tab was not even reassigned to its old value.
  EXPECT_TRUE(tabs.empty());

  const Uuid a = add("/a");
  const Uuid b = add("/b");
  handleOpenURLs(state,
                 {"tarn://prompt/" + a.text(), "tarn://prompt/" + b.text(), "tarn://prompt/" + kId},
                 activate);
  // One activation for each accepted URL, including the last one, whose prompt is not held. That
  // one moves no highlight, so b keeps it.
  EXPECT_EQ(activations, 3);
  EXPECT_EQ(state.promptStore().highlightedPromptId(), b);
}

// The first report, true, picks the policies tab, and the later false changes nothing. In the
// second state false picks setup, and once the tab has been set by hand a further false does not
// bring setup back.
TEST_F(AppStateTest, OnlyTheFirstReportPicksTheTab) {
  state.pickInitialTab(true);
  EXPECT_TRUE(state.hasPickedInitialTab());
  state.pickInitialTab(false);
  EXPECT_EQ(state.selectedTab(), AppTab::policies);

  AppState other;
  other.pickInitialTab(false);
  EXPECT_EQ(other.selectedTab(), AppTab::setup);
  other.setSelectedTab(AppTab::policies);
  other.pickInitialTab(false);
  EXPECT_EQ(other.selectedTab(), AppTab::policies);
}

// "View Details" starts the app for a prompt before the agent has listed its prompts, and before
// the setup page's first report: the prompt is shown once it arrives, and a report of services
// not all in order leaves the prompt on screen.
TEST_F(AppStateTest, APromptAskedForBeforeItArrivesIsShownWhenItDoes) {
  const Uuid id = Uuid::random();
  handleOpenURLs(state, {"tarn://prompt/" + id.text()}, activate);
  EXPECT_EQ(state.promptStore().highlightedPromptId(), std::nullopt);
  // The same report sends a fresh AppState to the setup tab; here the URL has already settled the
  // choice.
  state.pickInitialTab(false);
  EXPECT_EQ(state.selectedTab(), AppTab::policies);

  // A prompt with another id must not take the highlight meant for the awaited one.
  add("/other");
  EXPECT_EQ(state.promptStore().highlightedPromptId(), std::nullopt);
  state.promptStore().add(id, "S1", "/p/.tarn/policy.yml", FileDenial{"/a", "read", std::nullopt},
                          false);
  // The highlight is set during add itself, so no second URL and no waiting are needed.
  EXPECT_EQ(state.promptStore().highlightedPromptId(), id);
  EXPECT_EQ(state.promptStore().scrollToPromptId(), id);
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Navigating to prompt " + id.text()));
}

// Observers are told of an assignment even if the value stays the same: two settings of setup give
// two entries.
TEST_F(AppStateTest, EveryAssignmentOfTheTabIsAChange) {
  state.setSelectedTab(AppTab::setup);
  state.setSelectedTab(AppTab::setup);
  EXPECT_EQ(tabs, (std::vector<AppTab>{AppTab::setup, AppTab::setup}));
}

}  // namespace
}  // namespace tarn::app
