/*
 * Launches the program at the stored path as a detached process, which lives on when the agent
 * exits; a failed start is logged and not reported to the caller.
 */
#include "app/ManagementAppOpener.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "AgentLog.h"

namespace tarn::agent {

void ManagementAppOpener::openURL(const std::string& url) { start({url}); }

void ManagementAppOpener::openApp() { start({}); }

void ManagementAppOpener::start(const std::vector<std::string>& arguments) const {
  QStringList list;
  for (const auto& a : arguments) list << QString::fromStdString(a);
  if (!QProcess::startDetached(QString::fromStdString(appPath_), list)) {
    mainLog().error("Cannot start the management app " + appPath_);
  }
}

}  // namespace tarn::agent
