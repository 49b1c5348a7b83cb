#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "xpc/FileHandle.h"
#include "xpc/PeerIdentity.h"
#include "xpc/ServiceLocation.h"
#include "xpc/XPCError.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCInterface.h"
#include "xpc/XPCQueue.h"

namespace tarn::platform {

class XPCConnection;

// The answer to one served call. Copies share one state: the first send or fail goes out, later
// ones are ignored; if every copy is dropped unanswered, the caller gets a refusal instead of
// waiting forever. Empty (expectsReply() false) for a one-way message.
class XPCReply {
 public:
  XPCReply() = default;

  bool expectsReply() const noexcept { return state_ != nullptr; }
  // Sends the reply values (and descriptors); returns false when it was not the first answer.
  bool send(nlohmann::json values, std::vector<SharedFd> fds = {}) const;
  // Refuses the call with a text that the caller's error handler receives.
  bool fail(std::string text) const;

 private:
  friend class XPCConnection;
  struct State;
  explicit XPCReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The values of a reply as they arrived; they match the remote interface's reply types.
struct XPCReplyValues {
  nlohmann::json values;
  std::vector<UniqueFd> fds;
};

// The served side of an interface. `invoke` runs on the connection's queue with arguments that
// already match the exported interface.
class XPCExportedObject {
 public:
  virtual ~XPCExportedObject() = default;
  virtual void invoke(const std::string& selector, nlohmann::json& args, std::vector<UniqueFd>& fds,
                      XPCReply reply) = 0;
};

// Sends messages of the remote interface over one connection. For a call, exactly one of the
// reply function and the error handler runs, on the connection's queue. A one-way message is
// never answered; one that cannot be delivered is lost.
class XPCRemoteProxy {
 public:
  using ReplyHandler = std::function<void(XPCReplyValues)>;
  using ErrorHandler = std::function<void(const XPCError&)>;

  void call(std::string_view selector, nlohmann::json args, ReplyHandler onReply,
            std::vector<SharedFd> fds = {}) const;
  void send(std::string_view selector, nlohmann::json args, std::vector<SharedFd> fds = {}) const;

  // The remote interface this proxy presents; null when the connection has none.
  const XPCInterface* interface() const noexcept { return interface_.get(); }
  const std::shared_ptr<XPCConnection>& connection() const noexcept { return connection_; }
  const ErrorHandler& errorHandler() const noexcept { return errorHandler_; }

 private:
  friend class XPCConnection;
  XPCRemoteProxy(std::shared_ptr<XPCConnection> connection,
                 std::shared_ptr<const XPCInterface> interface, ErrorHandler errorHandler)
      : connection_(std::move(connection)),
        interface_(std::move(interface)),
        errorHandler_(std::move(errorHandler)) {}

  std::shared_ptr<XPCConnection> connection_;
  std::shared_ptr<const XPCInterface> interface_;
  ErrorHandler errorHandler_;
};

// One connection between two processes over a Unix-domain stream socket, carrying calls,
// replies and one-way messages of both ends' interfaces at once.
//
// A connection made with `forService` dials lazily: nothing is contacted until the first
// message after `resume`. A missing listener fails that message at once (its error handler)
// and invalidates the connection. When the peer of a dialled connection goes away, outstanding
// calls fail, the interruption handler runs, and the next message dials again. A connection
// accepted by a listener is invalidated when its peer goes away. After `invalidate` (or an
// invalidation of the above kinds) every message fails at once; the invalidation handler runs
// exactly once and then the handlers and the exported object are released.
//
// Served calls, replies, error handlers and the two handlers all run on the connection's own
// serial queue (XPCQueue): in order for one connection, concurrently with other connections.
// A connection with an open socket stays alive until its peer goes or it is invalidated.
class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
 public:
  static std::shared_ptr<XPCConnection> forService(std::string serviceName,
                                                   XPCServiceScope scope = XPCServiceScope::system);
  // Wraps one end of an already connected socket (a socketpair, say); it is never re-dialled.
  static std::shared_ptr<XPCConnection> fromConnectedSocket(UniqueFd socket);

  ~XPCConnection();
  XPCConnection(const XPCConnection&) = delete;
  XPCConnection& operator=(const XPCConnection&) = delete;

  const std::string& serviceName() const noexcept { return serviceName_; }

  void setExportedInterface(std::shared_ptr<const XPCInterface> interface);
  void setExportedObject(std::shared_ptr<XPCExportedObject> object);
  void setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface);
  std::shared_ptr<const XPCInterface> remoteObjectInterface() const;
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);

  void resume();
  void invalidate();
  bool isInvalidated() const;

  XPCRemoteProxy remoteObjectProxyWithErrorHandler(XPCRemoteProxy::ErrorHandler handler);
  XPCRemoteProxy remoteObjectProxy() { return remoteObjectProxyWithErrorHandler(nullptr); }

  // The peer as the kernel recorded it at connect; pid 0 and no pidfd before a dialled
  // connection has reached its peer.
  PeerIdentity peerIdentity() const;
  pid_t processIdentifier() const { return peerIdentity().pid; }
  uid_t effectiveUserIdentifier() const { return peerIdentity().uid; }
  gid_t effectiveGroupIdentifier() const { return peerIdentity().gid; }

  // Inside a served call (or one-way message): the connection it arrived on; else null.
  static std::shared_ptr<XPCConnection> currentConnection();

  // What the frames waiting to be written to a peer that does not read may cost (their bytes and
  // their bookkeeping); past this the connection ends.
  static constexpr std::size_t kMaxQueuedBytes = 2 * kMaxFrameBytes;
  // An accepted connection reads no more calls while its replies waiting to be written cost more
  // than this: a peer that does not read its replies stops being served instead of filling the
  // queue. (A dialled connection always reads, so that two ends never wait on each other.)
  static constexpr std::size_t kPauseReadingAtQueuedBytes = 1024 * 1024;

 private:
  friend class XPCListener;
  friend class XPCRemoteProxy;
  friend class XPCReply;
  struct Channel;
  struct PendingCall {
    XPCRemoteProxy::ReplyHandler onReply;
    XPCRemoteProxy::ErrorHandler onError;
    std::vector<XPCType> replyTypes;
    std::string selector;
  };
  struct Held {  // a message sent before resume
    XPCMessage message;
    std::vector<SharedFd> fds;
    std::optional<PendingCall> pending;
  };
  enum class Role { dialled, accepted };

  XPCConnection(Role role, std::string serviceName, XPCServiceScope scope);
  static std::shared_ptr<XPCConnection> accepted(UniqueFd socket, PeerIdentity peer);

  void submit(XPCMessage message, std::vector<SharedFd> fds, std::optional<PendingCall> pending);
  void sendReply(const std::weak_ptr<Channel>& channel, std::uint64_t id, nlohmann::json values,
                 std::optional<std::string> error, std::vector<SharedFd> fds);

  std::shared_ptr<Channel> dialLocked(std::string& failure);
  std::shared_ptr<Channel> attachLocked(UniqueFd socket, PeerIdentity peer);
  // Both give the reason the channel is unusable, or nothing.
  std::optional<std::string> writeLocked(const std::shared_ptr<Channel>& channel, std::string frame,
                                         std::vector<SharedFd> fds);
  std::optional<std::string> flushLocked(Channel& channel);
  // Reads again once the replies a paused channel waited on are written. `mutex_` held.
  void resumeReadingLocked(const std::shared_ptr<Channel>& channel);
  static void giveBackBudget(Channel& channel);  // on the queue
  // What a waiting frame costs beyond its buffer and entry: the allocator's headers.
  static constexpr std::size_t kQueueEntryOverhead = 32;
  void armRead(const std::shared_ptr<Channel>& channel);       // from any thread
  void waitReadable(const std::shared_ptr<Channel>& channel);  // on the queue
  void armWrite(const std::shared_ptr<Channel>& channel);      // from any thread
  void waitWritable(const std::shared_ptr<Channel>& channel);  // on the queue
  void onReadable(const std::shared_ptr<Channel>& channel);
  // Whether the channel may read now; when not, a later event (replies written, memory of the
  // peer's user freed) reads again.
  bool mayRead(const std::shared_ptr<Channel>& channel);
  // Serves the complete frames received so far; false once the channel is gone.
  bool dispatchFrames(const std::shared_ptr<Channel>& channel);
  void handleFrame(const std::shared_ptr<Channel>& channel, XPCMessage message,
                   std::vector<UniqueFd> fds);
  void serve(const std::shared_ptr<Channel>& channel, XPCMessage& message,
             std::vector<UniqueFd>& fds);
  void deliverReply(XPCMessage& message, std::vector<UniqueFd>& fds);
  void channelLost(const std::shared_ptr<Channel>& channel, std::string_view why);
  void closeChannelLocked(Channel& channel);
  void retire(Channel& channel);  // on the queue
  void failLater(PendingCall pending, XPCError error);
  void finishInvalidation(std::shared_ptr<Channel> channel,
                          std::map<std::uint64_t, PendingCall> pending, std::vector<Held> held);
  std::string describe() const;

  const Role role_;
  const std::string serviceName_;
  const XPCServiceScope scope_;
  const std::unique_ptr<XPCQueue> queue_;

  mutable std::mutex mutex_;  // guards everything below
  bool resumed_ = false;
  bool invalidated_ = false;
  std::shared_ptr<Channel> channel_;
  PeerIdentity peer_;
  std::vector<Held> held_;
  std::map<std::uint64_t, PendingCall> pending_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<const XPCInterface> exportedInterface_;
  std::shared_ptr<const XPCInterface> remoteInterface_;
  std::shared_ptr<XPCExportedObject> exportedObject_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
};

}  // namespace tarn::platform
