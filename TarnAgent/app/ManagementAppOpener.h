#pragma once

#include <string>
#include <vector>

#include "AppOpener.h"

namespace tarn::agent {

// Starts the installation's own management app: with a prompt URL as its one argument, or with
// none. The app takes the URL itself (a running instance is handed it), so a notification opens
// its prompt without the desktop's URL handlers, which a machine may lack and which another
// program may claim for the scheme. Arguments go to the program directly, never through a shell.
class ManagementAppOpener final : public AppOpener {
 public:
  explicit ManagementAppOpener(std::string appPath) : appPath_(std::move(appPath)) {}
  void openURL(const std::string& url) override;
  void openApp() override;

 private:
  void start(const std::vector<std::string>& arguments) const;

  std::string appPath_;
};

}  // namespace tarn::agent
