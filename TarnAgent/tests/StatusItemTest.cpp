// The tray item's menu, built on the offscreen platform (which has no tray).

#include "app/StatusItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tarn::agent {
namespace {

// The two counters tell the callbacks apart: the constructor's first belongs to the open entry,
// its second to the quit entry.
TEST(StatusItemTest, TheMenuListsItsItemsInOrderWithoutImages) {
  int opened = 0, quit = 0;
  StatusItem item([&] { ++opened; }, [&] { ++quit; });
  const auto actions = item.menu().actions();
  // An ASSERT, because the loop below indexes four entries and must not run on a shorter list.
  ASSERT_EQ(actions.size(), 4);
  struct Expected {
    const char* text;
    bool separator;
    bool enabled;
    QKeySequence shortcut;
  } expected[] = {
      {"Status: Active", false, false, {}},
      {"", true, true, {}},
      {"Open Tarn", false, true, QKeySequence(Qt::CTRL | Qt::Key_O)},
      {"Quit TarnAgent", false, true, QKeySequence(Qt::CTRL | Qt::Key_Q)},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i]->text().toStdString(), expected[i].text);
    EXPECT_EQ(actions[i]->isSeparator(), expected[i].separator);
    EXPECT_EQ(actions[i]->isEnabled(), expected[i].enabled);
    EXPECT_EQ(actions[i]->shortcut(), expected[i].shortcut);
    EXPECT_FALSE(actions[i]->isIconVisibleInMenu());
  }
  // Triggering the action needs no visible menu. The quit counter is checked here too, so an entry
  // wired to both callbacks would fail.
  actions[2]->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 0);
  actions[3]->trigger();
  EXPECT_EQ(quit, 1);
}

TEST(StatusItemTest, WithoutATrayItIsNotShown) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
  StatusItem item([] {}, [] {});
  EXPECT_FALSE(item.show());
}

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) {
  // Must come before QApplication is constructed, which picks the platform plugin; it also
  // overrides a value already in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
