#pragma once

#include <memory>

#include <asio/io_context.hpp>

namespace tarn::platform {

// A serial queue: one thread running one I/O context. Work posted to it runs in order, one item
// at a time; waits on its sockets complete on it. Each connection and each listener has its own,
// so the calls of one connection are served in order and different connections concurrently,
// and a reply is handled by the thread that received it, without a hand-over.
//
// Dropping the queue stops it: the thread finishes the item it is running and exits (it may be
// dropped from its own thread). At process exit every queue is stopped before static objects are
// destroyed, with a short grace for the items still running.
class XPCQueue {
 public:
  XPCQueue();
  ~XPCQueue();
  XPCQueue(const XPCQueue&) = delete;
  XPCQueue& operator=(const XPCQueue&) = delete;

  asio::io_context& context() noexcept;

  struct Shared;  // the context, held by the thread as well

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn::platform
