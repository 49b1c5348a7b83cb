#pragma once

#include <chrono>
#include <functional>

namespace tarn::agent {

// The agent's main thread as a queue: denials, batching, notifications, the daemon link and the
// retry sweep run there, one item at a time. The application backs it with its event loop;
// tests with a serial queue.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace tarn::agent
