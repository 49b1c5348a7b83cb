/*
 * Starts xdg-open with a URL, or the app with no arguments, as detached processes and ignores the
 * start result.
 */
#include "app/XdgAppOpener.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tarn::agent {

void XdgAppOpener::openURL(const std::string& url) {
  QProcess::startDetached("xdg-open", {QString::fromStdString(url)});
}

void XdgAppOpener::openApp() { QProcess::startDetached(QString::fromStdString(appPath_), {}); }

}  // namespace tarn::agent
