/*
 * Gives a test an HTTP peer inside its own process. The constructor binds a port, serves it from a
 * background thread and returns once the server reports that it is running. Handlers record each
 * request and read the set answer while the test thread changes answers and copies requests out,
 * so one mutex guards both sides. The destructor stops the server first, because the join would
 * otherwise wait on a thread that is still listening.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testing {

// One HTTP endpoint on 127.0.0.1 that records what it is sent and answers with a set status and
// body, optionally after a delay.
class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
  };

  LoopbackServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay;
      {
        // The lock ends before the sleep, so a delayed answer holds up neither answer() and
        // requests() nor other handlers.
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.body, req.headers});
        res.status = status_;
        res.set_content(body_, "application/json");
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until `count` requests have arrived, at most `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look counts a request that came in during the final sleep. With a `limit` of zero the
    // loop is skipped and this is the sole check.
    return requests().size() >= count;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
};

}  // namespace tarn::testing
