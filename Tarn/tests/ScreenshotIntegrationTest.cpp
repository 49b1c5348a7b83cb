// Screenshots of the main window's tabs in a real X server (Xvfb), for review: written to
// TARN_SCREENSHOT_DIR when it is set, else to a fresh directory that the test prints; never
// compared.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QPixmap>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "WidgetTestSupport.h"
#include "app/MainWindow.h"
#include "app/QtMainQueue.h"
#include "registration/FakeRegistration.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the X
// server.
extern char** environ;

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// Stands in for app.exec(), which this test never calls: without it no timer, queued call or
// repaint would be handled. processEvents returns once nothing is pending, so the short sleep
// keeps the loop from spinning.
void pumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ScreenshotIntegrationTest, MainWindowTabs) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Starts from the process id so that parallel runs seldom try the same number: process 4242
  // begins at 132. The loop below then moves up past displays whose socket exists.
  int display = 90 + static_cast<int>(::getpid() % 100);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
  const std::string name = ":" + std::to_string(display);
  // The list has to end in a null pointer, and its second entry points into name, which therefore
  // has to outlive the spawn.
  char* argv[] = {const_cast<char*>(xvfb),          const_cast<char*>(name.c_str()),
                  const_cast<char*>("-screen"),     const_cast<char*>("0"),
                  const_cast<char*>("1280x800x24"), const_cast<char*>("-nolisten"),
                  const_cast<char*>("tcp"),         nullptr};
  pid_t server = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself, so 0 means success and errno is not consulted.
  ASSERT_EQ(::posix_spawn(&server, xvfb, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Waits for the server's socket to appear, for at most about 5 seconds (200 times 25 ms).
  for (int i = 0; i < 200 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display));
       ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ::setenv("DISPLAY", name.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  // Has to be a writable array: mkdtemp replaces the X's in place and returns a pointer to it. It
  // is called only if the variable is unset or empty.
  char dirPattern[] = "/tmp/tarn-screenshots-XXXXXX";
  const char* wanted = std::getenv("TARN_SCREENSHOT_DIR");
  const std::string dir = wanted != nullptr && *wanted != '\0' ? wanted : ::mkdtemp(dirPattern);
  std::filesystem::create_directories(dir);
  {
    // QApplication keeps references to argc and the argument array, so both are declared before it
    // and outlive it.
    int argc = 1;
    char program[] = "screenshots";
    char* args[] = {program, nullptr};
    QApplication app(argc, args);
    auto main = std::make_shared<QtMainQueue>();
    auto state = std::make_shared<AppState>();
    auto& store = state->promptStore();
    store.add(Uuid::random(), "K7Q2ZD", "/home/dev/webapp/.tarn/policy.yml",
              FileDenial{"/home/dev/.ssh/id_ed25519", "read", "node"}, false);
    store.add(Uuid::random(), "K7Q2ZD", "/home/dev/webapp/.tarn/policy.yml",
              NetworkDenial{"registry.npmjs.org", 443, "npm", "104.16.2.35"}, false);
    // Two sessions of one policy: the two prompt tabs group them differently.
    store.add(Uuid::random(), "M3X8RB", "/home/dev/webapp/.tarn/policy.yml",
              FileDenial{"/home/dev/.aws/credentials", "read", "python3"}, false);
    // Added as ended, so that the pictures also show a prompt whose session is over.
    store.add(Uuid::random(), "P0W9XA", "/home/dev/tools/policy.yml",
              ExecDenial{"/usr/bin/git", {"git", "push"}, "claude"}, true);
    auto link = NotificationHandler::create({main});
    link->setAppState(state);
    auto background = std::make_shared<BackgroundWork>();
    auto deps = testing::fakedSetupDependencies(
        background, main, link, "xyz.quorlin.tarn-nobody", 1s,
        {dir + "/no-link/tarn", "/opt/tarn/bin/tarn", dir + "/no-link"});
    auto setup = SetupModel::create(deps);
    {
      // The inner scope destroys the window before the setup model is stopped and while the
      // application and the X server still exist.
      MainWindow window({state, link, setup, nullptr, nullptr});
      window.show();
      pumpFor(1500ms);
      // The first strings have to match the object names of the tab buttons, since findChild looks
      // them up by name.
      for (const auto& [button, file] : {std::pair{"tab-policies", "app-policies.png"},
                                         std::pair{"tab-sessions", "app-sessions.png"},
                                         std::pair{"tab-setup", "app-setup.png"}}) {
        window.findChild<QPushButton*>(button)->click();
        // Gives the newly chosen tab time to be laid out and to handle its queued updates before
        // it is grabbed.
        pumpFor(500ms);
        EXPECT_TRUE(window.grab().save(QString::fromStdString(dir + "/" + file)));
      }
    }
    // Stopped first, then the work already under way is awaited while the queue and the
    // application are still there.
    setup->stop();
    background->waitForDone();
  }
  std::cout << "Screenshots of the main window: " << dir << std::endl;
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace tarn::app
