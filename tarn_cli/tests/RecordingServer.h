/*
 * Listens on a free loopback port from construction and handles one connection at a time on a
 * background thread, which adds each request's first line to a list shared under a lock. A caller
 * points a command at the URL and later takes a copy of the list. The destructor raises the stop
 * flag, joins the thread and only then closes the listening socket, so the thread never polls a
 * closed descriptor.
 */
#pragma once

// A loopback HTTP server (and proxy) that refuses every request with 502 and keeps the first
// line of each: enough to see where a command sent its requests, and never more than loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::cli::testing {

class RecordingServer {
 public:
  RecordingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so bind picks a free one and getsockname writes it
    // back. A failed step returns before the thread starts, and port() stays 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }  // 0 when the server could not be set up
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> firstLines() const {
    std::lock_guard guard(lock_);
    return firstLines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice the stop flag, since nothing else wakes it.
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Reads up to the blank line that ends the headers; a body is not waited for. A client that
      // stalls holds the loop, and so the destructor, for about two seconds at most.
      while (request.find("\r\n\r\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 50) <= 0) continue;
        char buffer[2048];
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard guard(lock_);
        // Recorded before the refusal is written, so a client that has its 502 finds its line
        // already in the list. Without a line end, find gives npos and the whole text is kept.
        firstLines_.push_back(request.substr(0, request.find("\r\n")));
      }
      static const std::string kRefusal =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t n = ::write(client, kRefusal.data(), kRefusal.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> firstLines_;
};

}  // namespace tarn::cli::testing
