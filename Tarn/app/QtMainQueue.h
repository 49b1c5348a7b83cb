#pragma once

#include "MainQueue.h"

namespace tarn::app {

// The main queue on the application's event loop (QCoreApplication's thread).
class QtMainQueue final : public MainQueue {
 public:
  void async(std::function<void()> work) override;
  void after(std::chrono::milliseconds delay, std::function<void()> work) override;
  bool isCurrent() const override;
};

}  // namespace tarn::app
