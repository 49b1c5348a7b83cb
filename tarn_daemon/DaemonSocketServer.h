#pragma once

// The daemon's listener on its service socket, speaking the transport's frames: a 4-byte
// big-endian length, then {"kind": "call"|"reply"|"oneway", "id", "selector", "args"|"error"}.
// A small stand-in of our own until the shared transport serves the daemon; it keeps to the
// same wire so clients need not care.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ClientConnection.h"
#include "es/linux/UniqueFd.h"
#include "log/Log.h"

namespace tarn::daemon {

inline constexpr const char* kDaemonServiceName = "xyz.quorlin.tarn-daemon";

// The socket of a root service: $TARN_RUNTIME_DIR/<name>.sock, else /run/tarn/<name>.sock.
std::string daemonSocketPath();

// Standard Base64 with padding: how bytes travel inside a frame.
std::string encodeBase64(std::string_view bytes);

// One call as it arrived: the arguments, and the reply that must be sent exactly once.
class ServedCall {
 public:
  virtual ~ServedCall() = default;
  virtual const nlohmann::json& args() const = 0;
  virtual void reply(nlohmann::json values) = 0;
  // Refuses the call; the caller's error handler gets the text.
  virtual void fail(std::string text) = 0;
  // A descriptor that came with the call (SCM_RIGHTS), taken once; invalid when none came.
  virtual platform::UniqueFd takeDescriptor() { return {}; }
};

class DaemonSocketServer {
 public:
  // Runs on the connection's own thread, one call after another; `connection` is the caller.
  using Dispatch = std::function<void(const std::shared_ptr<ClientConnection>& connection,
                                      const std::string& selector, ServedCall& call)>;
  // Decides whether to keep a new connection.
  using Accept = std::function<bool(const std::shared_ptr<ClientConnection>& connection)>;

  class Connection;

  DaemonSocketServer(platform::Logger log, Accept accept, Dispatch dispatch);
  ~DaemonSocketServer();

  tl::expected<void, std::string> listen(const std::string& path);
  void stop();

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection);

  platform::Logger log_;
  Accept accept_;
  Dispatch dispatch_;
  int listenFd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::weak_ptr<Connection> connection;
  };
  // Joins the threads of connections that have ended; callers hold mutex_.
  void reapLocked();

  std::mutex mutex_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace tarn::daemon
