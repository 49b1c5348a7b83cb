#pragma once

#include <string>

namespace tarn::agent {

// Opens the management app, at a prompt's URL or as it is. Failures are not observed.
class AppOpener {
 public:
  virtual ~AppOpener() = default;
  virtual void openURL(const std::string& url) = 0;
  virtual void openApp() = 0;
};

}  // namespace tarn::agent
