#pragma once

#include <chrono>
#include <functional>

namespace tarn::app {

// The app's main thread as a queue: all interface state, the prompt store and the agent link's
// state live there. The application backs it with its event loop; tests with a serial queue.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // True on the thread the queue runs its work on.
  virtual bool isCurrent() const = 0;
};

}  // namespace tarn::app
