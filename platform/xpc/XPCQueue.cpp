#include "xpc/XPCQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

namespace tarn::platform {

struct XPCQueue::Shared {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

namespace {

// The running queues, so that exit can stop them. Never destroyed: queue threads may still be
// finishing an item while the process exits.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  // Kept after exit stopped them: a connection and the waits pending on its queue hold each
  // other, and at exit that is no leak.
  std::set<std::shared_ptr<XPCQueue::Shared>> queues;
  std::size_t running = 0;
  bool exiting = false;
};

// How long exit waits for queues to finish the items they are running.
constexpr auto kExitGrace = std::chrono::seconds(2);

void stopAllAtExit();

Registry& registry() {
  static Registry* r = [] {
    // Created before the exit hook is registered, so destroyed only after it has run.
    (void)asio::error::get_system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    auto* created = new Registry();
    std::atexit(stopAllAtExit);
    return created;
  }();
  return *r;
}

void stopAllAtExit() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.exiting = true;
  for (const auto& shared : r.queues) shared->context.stop();
  r.idle.wait_for(lock, kExitGrace, [&] { return r.running == 0; });
}

}  // namespace

XPCQueue::XPCQueue() : shared_(std::make_shared<Shared>()) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.queues.insert(shared_);
    ++r.running;
    if (r.exiting) shared_->context.stop();
  }
  // Out of threads, the queue is not made and the registry forgets it.
  auto unregister = [&] {
    std::lock_guard lock(r.mutex);
    --r.running;
    r.queues.erase(shared_);
    r.idle.notify_all();
  };
  std::thread thread;
  try {
    thread = std::thread([shared = shared_] {
      shared->context.run();
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      --r.running;
      if (!r.exiting) r.queues.erase(shared);
      r.idle.notify_all();
      // The context goes with the last reference, on this thread once its owner dropped it.
    });
  } catch (...) {
    unregister();
    throw;
  }
  thread.detach();
}

XPCQueue::~XPCQueue() {
  shared_->guard.reset();
  shared_->context.stop();
}

asio::io_context& XPCQueue::context() noexcept { return shared_->context; }

}  // namespace tarn::platform
