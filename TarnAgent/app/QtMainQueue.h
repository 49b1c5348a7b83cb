#pragma once

#include "MainQueue.h"

namespace tarn::agent {

// The main queue on the Qt application's event loop; callable from any thread.
class QtMainQueue final : public MainQueue {
 public:
  void async(std::function<void()> work) override;
  void after(std::chrono::milliseconds delay, std::function<void()> work) override;
};

}  // namespace tarn::agent
