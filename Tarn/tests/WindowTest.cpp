// The window's widgets under Qt's offscreen platform: found by object name, clicked, read.

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ScriptedDaemon.h"
#include "TarnShared/Identity.h"
#include "WidgetTestSupport.h"
#include "XPCTestSupport.h"
#include "app/MainWindow.h"
#include "app/QtMainQueue.h"
#include "log/Log.h"
#include "registration/FakeRegistration.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

using testing::pump;
using testing::settle;

// The process is fixed as "node", which the row shows as the prompt's process, and the default
// operation "write" gives the title "Write File".
Denial fileDenial(const std::string& path, const std::string& op = "write") {
  return FileDenial{path, op, "node"};
}

// A separator becomes "-", so one comparison with a list checks the wording, the order and the
// grouping of a menu at once.
std::vector<std::string> actionTexts(QMenu* menu) {
  std::vector<std::string> out;
  for (auto* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return out;
}

// Gives each test a real main window over a real state, agent link and setup model, with the
// installed services faked. Tests change the state or click a widget, let events run, then read
// the widgets by object name. The window works on the test's own thread, so nothing shows until
// events are processed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSink(log);
    SetupModel::Dependencies deps;
    deps.mainQueue = main;
    deps.background = BackgroundWork::runner(background);
    // The daemon connection is a real one. In plain WindowTest cases nothing answers on it, so the
    // daemon's status ends as one that cannot connect.
    deps.daemon = std::make_shared<DaemonConnection>(kDaemonServiceName, std::chrono::seconds(1));
    deps.agentLink = link;
    deps.daemonService = daemonService;
    deps.agentService = std::make_shared<platform::testing::FakeAppService>();
    deps.filterManager = filter;
    deps.extensionActivation = std::make_shared<platform::testing::FakeExtensionActivation>();
    deps.runner = std::make_shared<platform::testing::RecordingRunner>();
    deps.commandLink = {runtime.path() + "/tarn", "/opt/tarn/bin/tarn", runtime.path()};
    deps.second = 5ms;
    setup = SetupModel::create(deps);
    link->setAppState(state);
    // Both callbacks record what they were asked for instead of opening anything. They hold `this`
    // and write to `opened` and `audits`, which are declared after the window and so destroyed
    // before it; resetting the window in TearDown keeps the callbacks from outliving them.
    window = std::make_unique<MainWindow>(WindowDependencies{
        state, link, setup, [this](const std::string& u) { opened.push_back(u); },
        [this](const std::string& id) { audits.push_back(id); }});
    window->show();
    // Lets the events and deferred deletions of the first showing run, so that a test starts from
    // a window already laid out.
    settle();
  }
  // The order matters: the window goes first because it uses the model and the link, then the
  // model is stopped, then its remaining work is waited for. The log sink is taken away last, so
  // lines written during the teardown still go to `log`.
  void TearDown() override {
    window.reset();
    setup->stop();
    // Handles events while it waits. A plain wait would block for good on work that is itself
    // waiting for the main thread to take its result.
    testing::drain(*background);
    settle();
    platform::setLogSink(nullptr);
  }

  // Searches the whole tree below the window and gives null when no widget of that type has the
  // name. Hidden widgets are found too, so a test of whether something shows must ask isVisible()
  // as well.
  template <typename T = QWidget>
  T* find(const char* name) {
    return window->findChild<T*>(name);
  }
  // Row widgets from top to bottom, as the list holds them.
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> out;
    auto* list = find<QListWidget>("prompts-list");
    for (int i = 0; i < list->count(); ++i) out.push_back(list->itemWidget(list->item(i)));
    return out;
  }
  // Null when the prompt has no row. A row given up with deleteLater remains a child of the window
  // until its deferred deletion is handled, so let events run before taking null or a pointer as
  // the final answer.
  QWidget* rowOf(const Uuid& id) {
    for (auto* w : window->findChildren<QWidget*>("prompt-row")) {
      if (w->property("promptId").toString().toStdString() == id.text()) return w;
    }
    return nullptr;
  }
  // Adds straight to the store, as if a denial had arrived, and settles, so the prompt's row can
  // be looked up as soon as this returns. The random id is the key for rowOf() and for prompt
  // addresses.
  Uuid add(const std::string& session, const std::string& policy, const Denial& d,
           bool ended = false) {
    const Uuid id = Uuid::random();
    state->promptStore().add(id, session, policy, d, ended);
    settle();
    return id;
  }
  // Null when the row has no such button, which is how a test checks that a choice is not offered.
  QAbstractButton* buttonIn(QWidget* row, const char* name) {
    return row->findChild<QAbstractButton*>(name);
  }
  std::string textIn(QWidget* parent, const char* name) {
    auto* l = parent->findChild<QLabel*>(name);
    return l ? l->text().toStdString() : "<none>";
  }

  // Declared first, so the directory is in place before the link and the setup model are made and
  // is removed after both are gone.
  platform::testing::RuntimeDirectory runtime;  // no daemon and no agent here
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  // Destroyed after the setup model and the window, whose work runs on its threads.
  std::shared_ptr<BackgroundWork> background = std::make_shared<BackgroundWork>();
  std::shared_ptr<QtMainQueue> main = std::make_shared<QtMainQueue>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<NotificationHandler> link = NotificationHandler::create({main});
  std::shared_ptr<platform::testing::FakeFilterManager> filter =
      std::make_shared<platform::testing::FakeFilterManager>();
  std::shared_ptr<platform::testing::FakeAppService> daemonService =
      std::make_shared<platform::testing::FakeAppService>();
  std::shared_ptr<SetupModel> setup;
  std::unique_ptr<MainWindow> window;
  std::vector<std::string> opened, audits;
};

// The two paths cover both places of a policy file: inside a .tarn directory, which the display
// name skips, and directly in the project. The sidebar shows them as "Alpha" and "Beta".
const std::string kP1 = "/w/alpha/.tarn/policy.yml";
const std::string kP2 = "/w/beta/policy.yml";

TEST_F(WindowTest, AFirstReportNotAllInOrderShowsTheSetupPageNarrowed) {
  ASSERT_TRUE(pump([&] { return state->hasPickedInitialTab(); }));
  // Page 1 of this stack is the setup page; page 0 is shared by the two prompt tabs.
  ASSERT_TRUE(pump([&] { return find<QStackedWidget>("tab-content")->currentIndex() == 1; }));
  EXPECT_EQ(state->selectedTab(), AppTab::setup);
  EXPECT_FALSE(find("prompts-view")->isVisible());
  EXPECT_EQ(window->width(), find("sidebar-pane")->width());

  // Back to a prompt tab: the right pane returns at its former width.
  const int before = window->width();
  find<QPushButton>("tab-policies")->click();
  ASSERT_TRUE(pump([&] { return find("prompts-view")->isVisible(); }));
  // The splitter's handle is hidden along with the right pane, so its width has to be added back
  // together with the pane's saved width.
  EXPECT_EQ(window->width(),
            before + window->savedDetailWidth() + find<QSplitter>("split")->handleWidth());
  // Later reports never switch the tab.
  find<QPushButton>("tab-setup")->click();
  settle();
  find<QPushButton>("tab-sessions")->click();
  settle();
  // There is still no daemon, so this report is again one that is not all in order, the same kind
  // that chose the setup tab at the start.
  setup->refresh();
  settle();
  EXPECT_EQ(state->selectedTab(), AppTab::sessions);
}

// The setup page's background work hands each result to the main thread and waits for it, while
// the main thread, painting, waits on Qt's global pool. With that pool down to one thread (a
// machine of two processors gives it two, both taken by a refresh) neither may wait for the other.
TEST_F(WindowTest, TheSetupPageRefreshesWhilePaintingWithOneThreadInQtsPool) {
  auto* pool = QThreadPool::globalInstance();
  // The pool is shared by the whole process, so its size is kept and put back at the end;
  // otherwise the tests that follow would run with one thread.
  const int threads = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  // A main thread that waits for good cannot fail the test itself: a watchdog ends the run.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // Waiting with a predicate covers both a spurious wakeup and a test that finishes before the
  // watchdog starts to wait: either way `done` decides, not the notification.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 60s, [&] { return done; })) {
      std::fprintf(stderr, "The main thread and the setup page's work wait for each other\n");
      // Ends the process without running destructors, since those would wait for the very threads
      // that are stuck.
      std::_Exit(1);
    }
  });
  find<QPushButton>("tab-setup")->click();
  // All three must have left "checking": a refresh is over when its last result has been taken,
  // and the results may arrive in any order.
  const auto settled = [&] {
    return setup->daemonStatus() != DaemonStatus::checking &&
           setup->agentStatus() != AgentStatus::checking && setup->neStatus() != NEStatus::checking;
  };
  // Five refreshes with twenty repaints each give painting and the handing over of results many
  // chances to overlap, rather than leaving it to one lucky timing.
  for (int round = 0; round < 5; ++round) {
    setup->refresh();
    // Paint at once, on the main thread, while the refresh's work hands its results over.
    for (int i = 0; i < 20; ++i) {
      // repaint() paints before it returns, whereas update() would only schedule it. The
      // processEvents() after it lets the main thread take results between two paints.
      window->repaint();
      QCoreApplication::processEvents();
    }
    // A failure here must not leave the test early. Returning before the join below would destroy
    // a running std::thread, which terminates the process, so this part uses EXPECT and not
    // ASSERT.
    EXPECT_TRUE(pump(settled, 20s));
  }
  // With neither service present the refresh ends in a definite answer, which shows that its work
  // ran to the end.
  EXPECT_EQ(setup->daemonStatus(), DaemonStatus::cannotConnect);
  EXPECT_EQ(setup->agentStatus(), AgentStatus::cannotConnect);
  {
    // Set under the lock, so the change cannot fall between the watchdog's look at `done` and its
    // going to sleep.
    std::lock_guard guard(mutex);
    done = true;
  }
  finished.notify_one();
  // The watchdog refers to `mutex`, `finished` and `done` on this stack, so it has to end before
  // they go.
  watchdog.join();
  pool->setMaxThreadCount(threads);
}

TEST_F(WindowTest, TheSetupPageShowsEachRowsStatusAndButton) {
  // The row is looked up afresh on each turn and checked for null, so the wait holds no pointer to
  // a widget that a status update may have replaced.
  ASSERT_TRUE(pump([&] {
    auto* ne = find("step-ne");
    return ne && ne->findChild<QLabel*>("status-label") &&
           textIn(ne, "status-label") == "Filter Disabled";
  }));
  // `box` is the object name of a step's row; the other fields are the texts expected inside it.
  struct Row {
    const char* box;
    std::string title, description, label, button;
  } expected[] = {
      {"step-cli", "CLI Symlink", "Makes the tarn command available in your terminal", "Not Linked",
       "Add Link"},
      {"step-daemon", "Sandbox Daemon", "Enforces file and process sandboxing", "Not Running",
       "Approve"},
      {"step-agent", "Notification Agent", "Delivers notifications", "Not Running", "Register"},
      {"step-ne", "Network Extension", "Enforces network sandboxing", "Filter Disabled", "Enable"},
  };
  // Starting at -1 lets a first row at position 0 pass. indexOf() also gives -1 for a widget
  // outside the layout, so a misplaced row fails the same comparison.
  int above = -1;  // the rows stand in this order in the page's column
  for (const auto& r : expected) {
    SCOPED_TRACE(r.box);
    auto* box = find(r.box);
    ASSERT_NE(box, nullptr);
    const int at = box->parentWidget()->layout()->indexOf(box);
    EXPECT_GT(at, above);
    above = at;
    EXPECT_EQ(textIn(box, "step-title"), r.title);
    EXPECT_EQ(textIn(box, "step-description"), r.description);
    EXPECT_EQ(textIn(box, "status-label"), r.label);
    auto* button = box->findChild<QPushButton*>("action-button");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), r.button);
    EXPECT_NE(box->findChild<QLabel*>("instruction"), nullptr);
  }
  // A daemon that cannot be reached has no build to compare, so it does not count as outdated.
  EXPECT_EQ(find("outdated-banner"), nullptr);
  EXPECT_EQ(find<QPushButton>("stop-button")->text(), "Stop All Services");
  EXPECT_EQ(find<QPushButton>("refresh-button")->text(), "Refresh");

  // The filter row's button activates the filter, which then reports "Waiting on Daemon".
  find("step-ne")->findChild<QPushButton*>("action-button")->click();
  ASSERT_TRUE(pump([&] {
    auto* ne = find("step-ne");
    return ne && textIn(ne, "status-label") == "Waiting on Daemon";
  }));
  EXPECT_EQ(textIn(find("step-ne"), "notice"), "Waiting");
  // Waiting asks nothing of the user, so the row offers a notice in place of the button.
  EXPECT_EQ(find("step-ne")->findChild<QPushButton*>("action-button"), nullptr);
  // The status in the log is the one the click found, not the "Waiting on Daemon" that came of it.
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn",
                            "User clicked Fix Network Extension button (status: "
                            "needAuthForNetworkFilter)"));
}

// With a daemon on a socket of the test's runtime directory.
class WindowIntegrationTest : public WindowTest {};

TEST_F(WindowIntegrationTest, TheOutdatedBannerAndTheErrorsOfRestartAndStop) {
  // Comes up after SetUp has already shown a window without a daemon, so the refresh below is
  // needed for the page to notice it. As a local it is gone again before TearDown.
  testing::ScriptedDaemonService daemon;
  ASSERT_TRUE(daemon.started);
  // The build string differs from this build's own, which is what turns the row to "Outdated".
  daemon.daemon->set({0, "older-than-" + tarnBuildNumber(), true, std::nullopt});
  setup->refresh();
  ASSERT_TRUE(pump([&] { return find("outdated-banner") != nullptr; }));
  EXPECT_EQ(textIn(find("step-daemon"), "status-label"), "Outdated");
  EXPECT_EQ(find("step-daemon")->findChild<QPushButton*>("action-button")->text(), "Restart");
  EXPECT_EQ(textIn(find("outdated-banner"), "banner-title"), "Services Outdated");
  EXPECT_EQ(textIn(find("outdated-banner"), "banner-text"),
            "Background services are running an older version of Tarn. Restart to apply the "
            "update.");
  EXPECT_EQ(find<QPushButton>("restart-button")->text(), "Restart Services");
  EXPECT_TRUE(find<QPushButton>("restart-button")->isEnabled());

  // A failed restart: its error, in the banner, stays after the daemon is up to date.
  daemonService->failUnregister({"cannot deregister"});
  // Set before the click, so that the check following the failed restart finds the current build.
  // The row then turns ok, and the error is the one thing left to keep the banner up.
  daemon.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  find<QPushButton>("restart-button")->click();
  ASSERT_TRUE(pump([&] { return find<QLabel>("restart-error") != nullptr; }));
  EXPECT_EQ(find<QLabel>("restart-error")->text(), "cannot deregister");
  ASSERT_TRUE(pump([&] {
    auto* d = find("step-daemon");
    return d && d->findChild<QLabel*>("status-label") == nullptr;  // ok: no label
  }));
  EXPECT_NE(find("outdated-banner"), nullptr);
  EXPECT_EQ(find<QPushButton>("restart-button")->text(), "Restart Services");
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Restart failed: cannot deregister"));

  // A failed stop: its error beside the button, which reads "Stop All Services" again.
  daemonService->failUnregister({"still running"});
  find<QPushButton>("stop-button")->click();
  ASSERT_TRUE(pump([&] { return find<QLabel>("stop-error") != nullptr; }));
  EXPECT_EQ(find<QLabel>("stop-error")->text(), "still running");
  EXPECT_EQ(find<QPushButton>("stop-button")->text(), "Stop All Services");
  EXPECT_TRUE(find<QPushButton>("stop-button")->isEnabled());
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Stop all failed: still running"));
}

TEST_F(WindowTest, EmptyStatesAndRows) {
  // This stack has three pages, told apart by object name: no prompts at all, the list, and
  // prompts that the filter hides. The test goes through them in that order.
  auto* view = find<QStackedWidget>("prompts-view");
  EXPECT_EQ(view->currentWidget()->objectName(), "empty-no-prompts");
  EXPECT_EQ(textIn(view->currentWidget(), "empty-title"), "No Pending Prompts");
  EXPECT_EQ(textIn(view->currentWidget(), "empty-subtitle"),
            "Unknown policy decisions will appear here.");

  const Uuid write = add("S1", kP1, fileDenial("/etc/hosts"));
  const Uuid net = add("S2", kP2, NetworkDenial{"example.com", 443, std::nullopt}, true);
  add("S2", kP2, ExecDenial{"/usr/bin/git", {"git", "push"}, std::nullopt});
  EXPECT_EQ(view->currentWidget()->objectName(), "prompts-list");
  EXPECT_EQ(rows().size(), 3u);

  auto* row = rowOf(write);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(textIn(row, "prompt-title"), "Write File");
  EXPECT_EQ(textIn(row, "prompt-process"), "node");
  EXPECT_EQ(textIn(row, "prompt-target"), "/etc/hosts");
  EXPECT_EQ(row->findChild<QLabel*>("prompt-icon")->property("symbol").toString(), "doc.fill");
  EXPECT_EQ(row->findChild<QLabel*>("prompt-ended"), nullptr);
  for (auto name : {"allow-once", "allow-session", "allow-always", "deny-session", "deny-always"}) {
    EXPECT_TRUE(buttonIn(row, name)->isEnabled()) << name;
  }
  // Denying once is not offered: five choices make up the row.
  EXPECT_EQ(buttonIn(row, "deny-once"), nullptr);

  auto* ended = rowOf(net);
  EXPECT_EQ(textIn(ended, "prompt-title"), "Network Request");
  EXPECT_EQ(textIn(ended, "prompt-target"), "example.com:443");
  EXPECT_EQ(ended->findChild<QLabel*>("prompt-address"), nullptr);  // the host is its address
  EXPECT_EQ(textIn(ended, "prompt-ended"), "session ended");
  // A choice for once or for the session has nothing left to act on when the session has ended.
  // The two lasting ones still do, so they stay enabled.
  EXPECT_FALSE(buttonIn(ended, "allow-once")->isEnabled());
  EXPECT_FALSE(buttonIn(ended, "allow-session")->isEnabled());
  EXPECT_FALSE(buttonIn(ended, "deny-session")->isEnabled());
  EXPECT_TRUE(buttonIn(ended, "allow-always")->isEnabled());
  EXPECT_TRUE(buttonIn(ended, "deny-always")->isEnabled());

  // A flow judged by a host name: the address it used follows the target, which keeps the name.
  const Uuid named = add("S2", kP2, NetworkDenial{"localhost", 8000, "curl", "127.0.0.1"});
  EXPECT_EQ(textIn(rowOf(named), "prompt-target"), "localhost:8000");
  EXPECT_EQ(textIn(rowOf(named), "prompt-address"), "at 127.0.0.1");

  // The store still holds four prompts, but none belongs to this session. That is why the page
  // differs from the one at the start, where the store was empty.
  state->promptStore().setFilter(PromptFilter::session("nobody"));
  settle();
  EXPECT_EQ(view->currentWidget()->objectName(), "empty-no-match");
  EXPECT_EQ(textIn(view->currentWidget(), "empty-title"), "No Prompts Matching Filter");
  EXPECT_EQ(textIn(view->currentWidget(), "empty-subtitle"),
            "Select \"All\" in the sidebar to see all prompts.");
}

TEST_F(WindowTest, ADecisionLeavesTheListOnceItsCallEnds) {
  const Uuid id = add("S1", kP1, fileDenial("/etc/hosts"));
  buttonIn(rowOf(id), "allow-once")->click();
  // No agent: the call fails at once, is logged, and the prompt leaves all the same.
  ASSERT_TRUE(pump([&] { return state->promptStore().prompts().empty(); }));
  // The wording tells which call the row made: a file prompt is handled with a decision, while the
  // signal prompt below is dismissed.
  EXPECT_TRUE(
      log->contains("xyz.quorlin.tarn", "Failed to handle prompt: Not connected to TarnAgent"));

  // A signal prompt is dismissed, here and (when connected) in the agent.
  const Uuid signal = add("S1", kP1, SignalDenial{15, 42, std::nullopt});
  EXPECT_EQ(textIn(rowOf(signal), "prompt-title"), "Signal");
  buttonIn(rowOf(signal), "deny-always")->click();
  ASSERT_TRUE(pump([&] { return state->promptStore().prompts().empty(); }));
  EXPECT_TRUE(
      log->contains("xyz.quorlin.tarn", "Failed to dismiss prompt: Not connected to TarnAgent"));
}

TEST_F(WindowTest, TheDeleteCommandMovesTheHighlight) {
  auto& store = state->promptStore();
  // The newest prompt comes first, so adding /c, /b and /a lists them as /a, /b, /c and puts /a in
  // row 0.
  const Uuid c = add("S1", kP1, fileDenial("/c"));
  const Uuid b = add("S1", kP1, fileDenial("/b"));
  const Uuid a = add("S1", kP1, fileDenial("/a"));
  (void)c;
  auto* list = find<QListWidget>("prompts-list");
  store.setHighlightedPromptId(a);
  settle();
  EXPECT_EQ(list->currentRow(), 0);
  list->setFocus();
  // sendEvent() delivers on the spot and does not take ownership, so the events can live on the
  // stack and the press can be sent a second time below.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(list, &press);
  QApplication::sendEvent(list, &release);
  settle();
  EXPECT_EQ(store.prompts().size(), 2u);
  // With /a gone, /b has moved up into its place and takes the highlight, so pressing the key
  // repeatedly works down the list.
  EXPECT_EQ(store.highlightedPromptId(), b);

  // A highlighted prompt hidden by the filter: nothing happens.
  store.setFilter(PromptFilter::session("other"));
  settle();
  QApplication::sendEvent(list, &press);
  settle();
  // prompts() disregards the filter: 2 means that both remaining prompts are still held, though
  // the list shows neither.
  EXPECT_EQ(store.prompts().size(), 2u);
}

TEST_F(WindowTest, ThePromptURLScrollsAgainEachTime) {
  for (int i = 0; i < 12; ++i) add("S1", kP1, fileDenial("/f" + std::to_string(i)));
  // The last entry is the oldest prompt, /f0, at row 11 of rows 0 to 11, as far from the top as
  // the list goes.
  const Uuid target = state->promptStore().prompts().back().id;
  auto* list = find<QListWidget>("prompts-list");
  // Opening the same address twice leaves the current row and `scrolledTo` as they were, so this
  // counter is what shows that the second one scrolled again.
  const auto before = list->property("scrollGeneration").toULongLong();
  handleOpenURLs(*state, {"tarn://prompt/" + target.text()}, nullptr);
  settle();
  EXPECT_EQ(list->property("scrollGeneration").toULongLong(), before + 1);
  EXPECT_EQ(list->property("scrolledTo").toString().toStdString(), target.text());
  EXPECT_EQ(list->currentRow(), 11);
  // The request is cleared once served, so that asking for the same prompt later counts as a new
  // request.
  EXPECT_EQ(state->promptStore().scrollToPromptId(), std::nullopt);
  handleOpenURLs(*state, {"tarn://prompt/" + target.text()}, nullptr);
  settle();
  EXPECT_EQ(list->property("scrollGeneration").toULongLong(), before + 2);
}

TEST_F(WindowTest, TheSidebarGroupsCountsAndFilters) {
  add("S1", kP1, fileDenial("/a"));
  add("S2", kP1, fileDenial("/b"));
  add("S2", kP2, fileDenial("/c"));
  auto* all = find("sidebar-all");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(textIn(all, "row-badge"), "3");
  EXPECT_TRUE(all->property("selected").toBool());
  auto groups = window->findChildren<QWidget*>("sidebar-row");
  ASSERT_EQ(groups.size(), 2u);
  // Beta holds the newest prompt, /c, and stands first. Alpha holds /a and /b, hence its badge of
  // 2, and both together make the 3 of the "All" row.
  EXPECT_EQ(textIn(groups[0], "row-label"), "Beta");  // display names start upper case
  EXPECT_EQ(groups[0]->toolTip().toStdString(), kP2);
  EXPECT_EQ(textIn(groups[1], "row-label"), "Alpha");
  EXPECT_EQ(textIn(groups[1], "row-badge"), "2");

  // The rows are found as plain widgets, which have no click(), so a press and a release are sent
  // instead. The point lies in the row's own coordinates, and the release reports no button as
  // still held.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(groups[1], &press);
  QApplication::sendEvent(groups[1], &release);
  settle();
  EXPECT_EQ(state->promptStore().filter(), PromptFilter::policy(kP1));

  find<QPushButton>("tab-sessions")->click();
  settle();
  // Fetched again because the rows of the other grouping may have been replaced, which would leave
  // the old pointers dangling.
  groups = window->findChildren<QWidget*>("sidebar-row");
  ASSERT_EQ(groups.size(), 2u);
  // S2 has prompts under both policies, /b in Alpha and /c in Beta, yet it makes one row. The
  // label and the subtitle follow its newest prompt, /c, while the badge counts both.
  EXPECT_EQ(textIn(groups[0], "row-label"), "Beta [S2]");
  EXPECT_EQ(textIn(groups[0], "row-badge"), "2");
  EXPECT_EQ(textIn(groups[0], "row-subtitle"), kP2);
}

// Each prompt tab groups the sidebar its own way, whatever led to it: a fresh window, a click, a
// prompt arriving, a visit to Setup, a prompt's menu, a prompt address the store does not hold.
TEST_F(WindowTest, EachPromptTabShowsItsOwnGrouping) {
  // The first report selects a tab by itself. Waiting for it keeps that choice from landing in the
  // middle of the steps below.
  ASSERT_TRUE(pump([&] { return state->hasPickedInitialTab(); }));
  const std::vector<std::string> policies{"Beta", "Alpha"};
  const std::vector<std::string> sessions{"Beta [S3]", "Alpha [S2]", "Alpha [S1]"};
  auto shown = [&] {
    std::vector<std::string> labels;
    for (auto* row : window->findChildren<QWidget*>("sidebar-row")) {
      labels.push_back(textIn(row, "row-label"));
    }
    return labels;
  };
  // Returns the click as a function for the table, to be run when its step's turn comes; the
  // button is looked up at that time.
  auto click = [&](const char* tab) { return [this, tab] { find<QPushButton>(tab)->click(); }; };
  add("S1", kP1, fileDenial("/a"));
  add("S2", kP1, fileDenial("/b"));
  const Uuid beta = add("S3", kP2, fileDenial("/c"));
  // The steps run in order on one window, each starting from the tab, filter and prompts the one
  // before has left, so moving a step changes what it tests. `rows` refers to the lists above; the
  // empty ones of the setup steps are not compared.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* tab;
    const std::vector<std::string>& rows;
  } steps[] = {
      {"policies", click("tab-policies"), "tab-policies", policies},
      {"sessions", click("tab-sessions"), "tab-sessions", sessions},
      {"a prompt arrives", [&] { add("S3", kP2, fileDenial("/d")); }, "tab-sessions", sessions},
      {"back to policies", click("tab-policies"), "tab-policies", policies},
      {"policies again", click("tab-policies"), "tab-policies", policies},
      {"setup", click("tab-setup"), "tab-setup", {}},
      {"sessions from setup", click("tab-sessions"), "tab-sessions", sessions},
      {"an unknown prompt's address",
       [&] { handleOpenURLs(*state, {"tarn://prompt/" + Uuid::random().text()}, nullptr); },
       "tab-policies", policies},
      {"setup again", click("tab-setup"), "tab-setup", {}},
      {"policies from setup", click("tab-policies"), "tab-policies", policies},
      {"a prompt's session menu",
       [&] {
         // Without a parent the menu belongs to the caller, hence the unique_ptr. With /d and /c
         // newest, entry 1 is /c of session S3.
         std::unique_ptr<QMenu> menu(
             promptRowMenu(nullptr, *state, state->promptStore().prompts()[1]));
         // Action 1 is "View Session Notifications" in a menu that no filter has shortened. It
         // leaves a session filter set, and the next step shows that the sidebar still lists both
         // policies under it.
         menu->actions()[1]->trigger();
       },
       "tab-sessions", sessions},
      {"policies under a session's filter", click("tab-policies"), "tab-policies", policies},
      {"a held prompt's address",
       [&] { handleOpenURLs(*state, {"tarn://prompt/" + beta.text()}, nullptr); }, "tab-policies",
       policies},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // A tab is applied on a later turn of the event loop, which a loaded machine may delay.
    const bool setup = std::string(step.tab) == "tab-setup";
    // The result is dropped on purpose: the checks below repeat each condition, so a timeout is
    // reported as the particular one that does not hold.
    pump([&] {
      return find<QPushButton>(step.tab)->property("selected").toBool() &&
             find<QStackedWidget>("tab-content")->currentIndex() == (setup ? 1 : 0) &&
             (setup || shown() == step.rows);
    });
    // Goes through all three buttons, so a tab left marked beside the right one fails as well.
    for (const char* tab : {"tab-policies", "tab-sessions", "tab-setup"}) {
      EXPECT_EQ(find<QPushButton>(tab)->property("selected").toBool(), tab == std::string(step.tab))
          << tab;
    }
    // `setup` is the local flag here and hides the fixture's model of that name. The sidebar's
    // rows mean nothing on the setup page, so they are not compared.
    if (setup) {
      EXPECT_EQ(find<QStackedWidget>("tab-content")->currentIndex(), 1);
      continue;
    }
    EXPECT_EQ(find<QStackedWidget>("tab-content")->currentIndex(), 0);
    EXPECT_EQ(shown(), step.rows);
  }
}

TEST_F(WindowTest, ContextMenus) {
  const Uuid id = add("S1", kP1, fileDenial("/a"));
  // A copy, so the item stays valid whatever the store does when the filter changes below.
  PromptItem item = state->promptStore().prompts().front();
  ASSERT_EQ(item.id, id);
  std::unique_ptr<QMenu> full(promptRowMenu(nullptr, *state, item));
  EXPECT_EQ(actionTexts(full.get()),
            (std::vector<std::string>{"View Policy Notifications", "View Session Notifications",
                                      "-", "Copy Policy Path", "Copy Session ID"}));
  // The list is now narrowed to this prompt's policy, so the entry that would lead there is left
  // out and "View Session Notifications" moves up to index 0.
  state->promptStore().setFilter(PromptFilter::policy(kP1));
  std::unique_ptr<QMenu> narrowed(promptRowMenu(nullptr, *state, item));
  EXPECT_EQ(actionTexts(narrowed.get()),
            (std::vector<std::string>{"View Session Notifications", "-", "Copy Policy Path",
                                      "Copy Session ID"}));
  narrowed->actions()[0]->trigger();
  settle();
  EXPECT_EQ(state->selectedTab(), AppTab::sessions);
  EXPECT_EQ(state->promptStore().filter(), PromptFilter::session("S1"));

  auto open = [this](const std::string& u) { opened.push_back(u); };
  auto audit = [this](const std::string& s) { audits.push_back(s); };
  // Without a session this is the menu of a policy row. The session's id, given below, adds the
  // audit logs and the copying of that id.
  std::unique_ptr<QMenu> policy(sidebarRowMenu(nullptr, kP1, std::nullopt, open, audit));
  EXPECT_EQ(actionTexts(policy.get()),
            (std::vector<std::string>{"Open Containing Folder", "Open in Default App", "-",
                                      "Copy Policy Path"}));
  std::unique_ptr<QMenu> session(sidebarRowMenu(nullptr, kP1, std::string("S1"), open, audit));
  EXPECT_EQ(
      actionTexts(session.get()),
      (std::vector<std::string>{"Open Containing Folder", "Open in Default App", "Open Audit Logs",
                                "-", "Copy Policy Path", "Copy Session ID"}));
  // Action 2 is "Open Audit Logs", which passes on the session's id; action 1 is "Open in Default
  // App", which passes on the policy's path. Each must reach its own callback.
  session->actions()[2]->trigger();
  session->actions()[1]->trigger();
  settle();
  EXPECT_EQ(audits, std::vector<std::string>{"S1"});
  EXPECT_EQ(opened, std::vector<std::string>{kP1});
}

}  // namespace
}  // namespace tarn::app
