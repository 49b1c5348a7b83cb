#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <tl/expected.hpp>

#include "xpc/ServiceLocation.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCQueue.h"

namespace tarn::platform {

// Accepts connections on a service's socket. Each new connection is offered to the delegate on
// the listener's own queue (one at a time); the delegate configures it (interfaces, exported
// object, handlers) and answers whether to keep it. A kept connection is resumed if the delegate
// did not do so; a refused one is closed at once.
class XPCListener : public std::enable_shared_from_this<XPCListener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<XPCConnection>&)>;
  // Names the peer of a newly accepted connection where the kernel's record is not the whole
  // story: given the accepted socket and the recorded peer, before the delegate sees the
  // connection; what it returns is the peer the connection reports from then on.
  using PeerResolver = std::function<PeerIdentity(int socketFd, PeerIdentity recorded)>;

  static std::shared_ptr<XPCListener> forService(std::string serviceName,
                                                 XPCServiceScope scope = XPCServiceScope::system);
  ~XPCListener();
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  void setDelegate(Delegate delegate);
  void setPeerResolver(PeerResolver resolver);

  // Creates the socket (and its directory) and starts accepting. Fails when another process
  // already listens on the service, or the socket cannot be made.
  tl::expected<void, std::string> resume();
  // Stops accepting and removes the socket; connections already accepted live on.
  void invalidate();

  const std::string& serviceName() const noexcept { return serviceName_; }

  // Connections one listener keeps open at once (each has a thread); more are refused. One
  // user holds at most kMaxConnectionsPerUser of them, and the last kReservedConnections are
  // kept for root and for users with no connection yet, so that no user locks out another.
  static constexpr std::size_t kMaxConnections = 256;
  static constexpr std::size_t kMaxConnectionsPerUser = 64;
  static constexpr std::size_t kReservedConnections = 32;
  // A user's refused connections are logged once in this long, the next line counting the
  // others: one who keeps connecting floods neither the log nor this queue with log calls.
  static constexpr std::chrono::seconds kRefusalLogInterval{10};
  // Empty until `resume` succeeded.
  std::string socketPath() const;

 private:
  XPCListener(std::string serviceName, XPCServiceScope scope);
  void armAccept();
  void acceptReady();
  // Why a connection of `uid` is refused now, or nothing. On the queue.
  std::optional<std::string> refusal(uid_t uid);
  void logRefusal(uid_t uid, const std::string& why);  // on the queue

  const std::string serviceName_;
  const XPCServiceScope scope_;
  const std::unique_ptr<XPCQueue> queue_;

  mutable std::mutex mutex_;  // guards the fields below
  Delegate delegate_;
  PeerResolver resolver_;
  std::string path_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  bool listening_ = false;
  bool invalidated_ = false;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;  // used on the queue
  std::vector<std::weak_ptr<XPCConnection>> open_;              // on the queue
  struct Refusals {
    std::chrono::steady_clock::time_point logged;  // when the last line for the user was
    std::size_t unlogged = 0;                      // refused since, not yet on record
  };
  std::map<uid_t, Refusals> refusals_;  // on the queue
};

}  // namespace tarn::platform
