#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::app {

// The app's own threads for blocking work: calls to the daemon and the agent, registrations, the
// setup page's fixed pauses. That work waits on the main thread to hand its results over, so it
// must never run on a pool the main thread itself waits on: Qt's raster painter waits on the
// global thread pool, and with one worker per processor a two-processor machine had both of the
// pool's threads waiting for a main thread that waited for them.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::size_t maxThreads = 4);
  // Runs what was handed over, then joins the threads.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // A thread starts when none is idle, up to the bound; beyond it, work waits its turn.
  void run(std::function<void()> work);
  // Returns once everything handed over so far has run.
  void waitForDone();
  // The same, for at most `limit`: false when work is still running then.
  bool waitForDone(std::chrono::milliseconds limit);

  // The form the setup model takes. It does not keep the pool: work the model's tasks hand over
  // must not end up destroying the pool on one of its own threads. Its owner outlives the model's
  // work; what arrives after the pool is gone (only at the end of the app) is dropped.
  static std::function<void(std::function<void()>)> runner(std::weak_ptr<BackgroundWork> pool);

 private:
  void loop();

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for work
  std::size_t running_ = 0;  // work being run
  bool stopping_ = false;
};

}  // namespace tarn::app
