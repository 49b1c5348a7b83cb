/*
 * Serves length-prefixed JSON calls on a Unix stream socket, with one thread for accepting and one
 * for each kept connection. listen binds the path and starts acceptLoop, which puts a new peer
 * before accept_ and gives a kept one a thread running serve. That thread reads a frame, wraps it
 * in a Call and runs dispatch_ to its end before it reads the next, so calls of one connection
 * never overlap while those of different connections can. Writers on several threads meet in
 * Connection::write, under that connection's own mutex. stop ends the accepting first, then the
 * connections, and joins their threads.
 */
#include "DaemonSocketServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarn::daemon {

namespace {

// 16 MiB. serve checks the announced length against this before it allocates the body; the four
// length bytes alone could otherwise ask for almost 4 GiB.
constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Descriptors one frame may carry; more are closed by the kernel (MSG_CTRUNC).
constexpr std::size_t kMaxFrameDescriptors = 4;

// Reads exactly `size` bytes; descriptors passed with them (SCM_RIGHTS) are kept in `fds`.
bool readExactly(int fd, char* out, std::size_t size, std::vector<platform::UniqueFd>& fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  while (size > 0) {
    iovec iov{out, size};
    // Built afresh on each pass, because recvmsg overwrites msg_controllen with the length it
    // received.
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    // Zero is the peer's end of stream. An end in the middle of a frame is a failure too, so a
    // partial frame is never parsed.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header as well: two descriptors give CMSG_LEN(0) + 8 bytes, hence a
      // count of 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // Owned from here on, so the descriptors are closed if a later read of the same frame
        // fails.
        fds.emplace_back(passed);
      }
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Takes three bytes as one 24-bit number and writes it as four 6-bit letters, with '=' where there
// was no input byte. "Ma" gives 0x4D6100, whose groups 19, 22 and 4 become "TWE", and the last
// place becomes '='.
std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string daemonSocketPath() {
  const char* dir = std::getenv("TARN_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the socket would land in the root directory.
  const std::string base = dir != nullptr && *dir != '\0' ? dir : "/run/tarn";
  return base + "/" + kDaemonServiceName + ".sock";
}

// Owns the accepted descriptor and closes it only when the last shared reference goes, so its
// number cannot be reused while a thread still reads or writes through it.
class DaemonSocketServer::Connection final : public ClientConnection {
 public:
  explicit Connection(int fd) : fd_(fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) cred_ = cred;
  }
  ~Connection() override { ::close(fd_); }

  pid_t processIdentifier() const override { return cred_.pid; }
  uid_t effectiveUserIdentifier() const override { return cred_.uid; }
  gid_t effectiveGroupIdentifier() const override { return cred_.gid; }

  // Only shuts the socket down and leaves the descriptor open for the destructor. Later writes
  // return false, and repeated calls do nothing.
  void invalidate() override {
    std::lock_guard lock(writeMutex_);
    if (!invalidated_) {
      invalidated_ = true;
      ::shutdown(fd_, SHUT_RDWR);  // the reading thread sees the end and lets go
    }
  }

  bool sendDenialNotification(const std::string& sessionId,
                              const std::string& denialJSON) override {
    return write({{"kind", "oneway"},
                  {"selector", "receiveDenialNotificationWithSessionId:denialData:"},
                  {"args", {sessionId, encodeBase64(denialJSON)}}});
  }

  // This listener serves calls only; it makes none.
  void promptForTestDecision(const std::string&,
                             std::function<void(std::optional<std::int64_t>)> answer) override {
    answer(std::nullopt);
  }

  bool write(const nlohmann::json& message) {
    // The replace handler substitutes bytes that are not valid UTF-8, where the default one would
    // throw; paths on Linux may hold such bytes.
    const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string frame(4, '\0');
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
    std::memcpy(frame.data(), &length, 4);
    frame += body;
    // Held for the whole frame, since send may take only part of it and bytes of another frame in
    // between would break the framing.
    std::lock_guard lock(writeMutex_);
    if (invalidated_) return false;
    for (std::size_t sent = 0; sent < frame.size();) {
      // MSG_NOSIGNAL makes a vanished peer an error return; the SIGPIPE it would otherwise raise
      // ends the process by default.
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd() const noexcept { return fd_; }

 private:
  const int fd_;
  // If the credentials cannot be read, the ids stay at -1; zeros would pass for root.
  ucred cred_{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  std::mutex writeMutex_;
  bool invalidated_ = false;
};

namespace {

// Sends at most one reply: the first reply or fail wins, and a call destroyed unanswered sends an
// error so that its caller does not wait on. It lives on the stack of serve, so a handler has to
// answer before dispatch_ returns.
class Call final : public ServedCall {
 public:
  Call(std::function<void(nlohmann::json)> send, std::uint64_t id, nlohmann::json args, bool oneWay,
       std::vector<platform::UniqueFd> fds)
      : send_(std::move(send)),
        id_(id),
        args_(std::move(args)),
        oneWay_(oneWay),
        fds_(std::move(fds)) {}
  ~Call() override {
    if (!answered_) fail("The call was not answered");
  }

  const nlohmann::json& args() const override { return args_; }
  void reply(nlohmann::json values) override {
    if (answer()) send_({{"kind", "reply"}, {"id", id_}, {"args", std::move(values)}});
  }
  void fail(std::string text) override {
    if (answer()) send_({{"kind", "reply"}, {"id", id_}, {"error", std::move(text)}});
  }
  platform::UniqueFd takeDescriptor() override {
    if (fds_.empty()) return {};
    platform::UniqueFd fd = std::move(fds_.front());
    fds_.erase(fds_.begin());
    return fd;
  }

 private:
  // Claims the right to send. A one-way message is marked as answered yet yields false, so neither
  // a handler nor the destructor sends anything for it.
  bool answer() {
    if (answered_ || oneWay_) return answered_ = true, false;
    answered_ = true;
    return true;
  }

  std::function<void(nlohmann::json)> send_;
  std::uint64_t id_;
  nlohmann::json args_;
  bool oneWay_;
  std::vector<platform::UniqueFd> fds_;  // closed with the call unless taken
  bool answered_ = false;
};

}  // namespace

DaemonSocketServer::DaemonSocketServer(platform::Logger log, Accept accept, Dispatch dispatch)
    : log_(std::move(log)), accept_(std::move(accept)), dispatch_(std::move(dispatch)) {}

DaemonSocketServer::~DaemonSocketServer() { stop(); }

tl::expected<void, std::string> DaemonSocketServer::listen(const std::string& path) {
  sockaddr_un address{};
  // The comparison leaves room for the closing NUL: with the 108 bytes of sun_path on Linux, the
  // longest path has 107.
  if (path.size() >= sizeof address.sun_path) {
    return tl::unexpected("Socket path is too long: " + path);
  }
  std::error_code ec;
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(directory, ec);
  if (ec)
    return tl::unexpected(fmt::format("Cannot create {}: {}", directory.string(), ec.message()));

  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      ::close(fd);
      return tl::unexpected(path + " exists and is not a socket");
    }
    // A socket file outlives its process, so its presence proves nothing; a connect that succeeds
    // shows a living listener.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (live) {
      ::close(fd);
      return tl::unexpected("Another daemon is listening on " + path);
    }
    ::unlink(path.c_str());  // left by a daemon that died
  }
  // Mode 0666 lets every local user connect whatever the umask; which peers stay is for accept_ to
  // decide.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return tl::unexpected(fmt::format("Cannot listen on {}: {}", path, why));
  }
  listenFd_ = fd;
  path_ = path;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

// The first call does the work and later ones, the destructor's included, return at once. It must
// not run on a connection's thread, which would then join itself.
void DaemonSocketServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined before the close, so accept4 never sees a reused descriptor number and no worker is
    // added once the list is taken below.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) {
      // The shutdown wakes a thread blocked in recvmsg; without it the join below would wait until
      // the peer hangs up.
      if (auto connection = worker.connection.lock()) connection->invalidate();
    }
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
}

void DaemonSocketServer::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Set as the thread's last step, so the join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void DaemonSocketServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      log_.error(fmt::format("accept failed: {}", std::strerror(errno)));
      return;
    }
    auto connection = std::make_shared<Connection>(fd);
    if (!accept_(connection)) continue;  // closed when the last reference goes
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, connection, done] {
      serve(connection);
      *done = true;
    });
    // The list holds a weak reference, so a socket need not stay open until its worker is reaped.
    workers_.push_back({std::move(thread), std::move(done), connection});
  }
}

void DaemonSocketServer::serve(std::shared_ptr<Connection> connection) {
  const auto send = [weak = std::weak_ptr<Connection>(connection)](nlohmann::json message) {
    if (auto c = weak.lock()) c->write(message);
  };
  for (;;) {
    // Shared by both reads below, as descriptors may arrive with the length or with the body.
    std::vector<platform::UniqueFd> fds;
    std::uint32_t length = 0;
    if (!readExactly(connection->fd(), reinterpret_cast<char*>(&length), 4, fds)) break;
    length = ntohl(length);
    if (length > kMaxFrameBytes) {
      log_.error(fmt::format("Dropping connection of PID {}: frame of {} bytes",
                             connection->processIdentifier(), length));
      break;
    }
    std::string body(length, '\0');
    if (!readExactly(connection->fd(), body.data(), length, fds)) break;
    // With exceptions off, bad JSON or an empty body gives a discarded value, which is no object
    // and so ends the connection.
    nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) break;
    const std::string kind = message["kind"];
    if (kind != "call" && kind != "oneway") continue;  // the daemon makes no calls here
    const auto selector = message.find("selector");
    const auto id = message.find("id");
    const auto args = message.find("args");
    const bool oneWay = kind == "oneway";
    // A call without a usable id could not be answered, so it ends the connection; a one-way
    // message needs none and gets 0.
    if (selector == message.end() || !selector->is_string() ||
        (!oneWay && (id == message.end() || !id->is_number_unsigned()))) {
      break;
    }
    Call call(send, oneWay ? 0 : id->get<std::uint64_t>(),
              args != message.end() && args->is_array() ? *args : nlohmann::json::array(), oneWay,
              std::move(fds));
    try {
      dispatch_(connection, selector->get<std::string>(), call);
    } catch (const std::exception& e) {
      log_.error(fmt::format("Call {} failed: {}", selector->get<std::string>(), e.what()));
      // Has no effect when the handler had already answered before it threw.
      call.fail("Internal error");
    }
  }
  connection->invalidate();
  log_.info("XPC connection invalidated");
}

}  // namespace tarn::daemon
