#pragma once

// A client of the daemon's socket for tests: sends calls in the transport's frames and reads
// replies and one-way messages.

#include <arpa/inet.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::daemon::testing {

class FrameClient {
 public:
  // `beforeConnect` sees the socket just before it connects.
  explicit FrameClient(const std::string& socketPath,
                       const std::function<void(int socket)>& beforeConnect = {}) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (beforeConnect) beforeConnect(fd_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // One frame; `descriptor`, when given, travels with it (SCM_RIGHTS).
  bool sendRaw(const std::string& body, int descriptor = -1) {
    std::string frame(4, '\0');
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
    std::memcpy(frame.data(), &length, 4);
    frame += body;
    iovec iov{frame.data(), frame.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    return ::sendmsg(fd_, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }

  // The reply message of one call ({"kind":"reply","id",...,"args"|"error"}), or nullopt when
  // the connection ended first. One-way messages read meanwhile are kept.
  std::optional<nlohmann::json> call(const std::string& selector, nlohmann::json args,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     int descriptor = -1) {
    const std::uint64_t id = nextId_++;
    nlohmann::json message{
        {"kind", "call"}, {"id", id}, {"selector", selector}, {"args", std::move(args)}};
    if (descriptor >= 0) message["fds"] = 1;
    if (!sendRaw(message.dump(), descriptor)) return std::nullopt;
    for (;;) {
      auto message = read(timeout);
      if (!message) return std::nullopt;
      if ((*message)["kind"] == "reply" && (*message)["id"] == id) return message;
      oneway_.push_back(std::move(*message));
    }
  }

  // The next one-way message.
  std::optional<nlohmann::json> oneway(std::chrono::milliseconds timeout) {
    if (!oneway_.empty()) {
      auto message = std::move(oneway_.front());
      oneway_.erase(oneway_.begin());
      return message;
    }
    return read(timeout);
  }

  // True once the daemon has closed the connection.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
  }

 private:
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout) {
    std::uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), 4, timeout)) return std::nullopt;
    std::string body(ntohl(length), '\0');
    if (!readExactly(body.data(), body.size(), timeout)) return std::nullopt;
    return nlohmann::json::parse(body, nullptr, false);
  }

  bool readExactly(char* out, std::size_t size, std::chrono::milliseconds timeout) {
    while (size > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::uint64_t nextId_ = 1;
  std::vector<nlohmann::json> oneway_;
};

// Starts the daemon `program` on an installation laid out under `root` (its lib, run and log
// directories), its log off standard error; false when it could not be started.
inline bool spawnInstalledDaemon(const char* program, const std::filesystem::path& root,
                                 pid_t& pid) {
  const std::string library = "LD_LIBRARY_PATH=" + (root / "lib").string();
  const std::string runtime = "TARN_RUNTIME_DIR=" + (root / "run").string();
  const std::string audit = "TARN_AUDIT_DIR=" + (root / "log").string();
  char* argv[] = {const_cast<char*>(program), nullptr};
  char* envp[] = {const_cast<char*>(library.c_str()), const_cast<char*>(runtime.c_str()),
                  const_cast<char*>(audit.c_str()), const_cast<char*>("TARN_LOG_STDERR=0"),
                  nullptr};
  return ::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) == 0;
}

}  // namespace tarn::daemon::testing
