#pragma once

#include <string>

#include "AppOpener.h"

namespace tarn::agent {

// Opens a prompt URL through xdg-open (the app's desktop entry handles the tarn scheme) and the
// app itself from the installation's bin/ directory. Arguments go to the program directly,
// never through a shell.
class XdgAppOpener final : public AppOpener {
 public:
  explicit XdgAppOpener(std::string appPath) : appPath_(std::move(appPath)) {}
  void openURL(const std::string& url) override;
  void openApp() override;

 private:
  std::string appPath_;
};

}  // namespace tarn::agent
