/*
 * Serves connections one after another on a background thread, with one read, the optional reply,
 * the wait and the close for each. The reply goes out as given with no HTTP framing added, so its
 * text decides what a client sees. To end, the destructor sets a flag and then makes accept
 * return.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarn::testing {

// A TCP listener on 127.0.0.1 that misbehaves on purpose: it accepts each connection, sends
// `reply` (possibly nothing), waits `hold` and closes. For dropped and stalled connections.
class RawServer {
 public:
  explicit RawServer(std::string reply = {},
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, so the system picks a free one at bind, and getsockname then
    // writes it back into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // A connection accepted once `stop_` is set is the destructor's wake-up and gets no reply.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buffer[4096];
        (void)::recv(c, buffer, sizeof buffer, 0);
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE, which would end
        // the test process.
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(hold_);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    // Set before the wake-up, or the thread could serve that connection and block in accept again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Wake a blocked accept with one last connection.
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn::testing
