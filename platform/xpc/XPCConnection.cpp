/*
 * Carries calls, one-way messages and replies, with file descriptors, over a Unix-domain socket.
 * submit encodes a message and writes it on the caller's thread; what the socket does not take
 * waits for the connection's queue, which also reads, serves and closes. The mutex guards the
 * state shared by both sides, and foreign callbacks run outside it. A lost channel ends an
 * accepted connection but only interrupts a dialled one, whose next message dials again. Nothing
 * is sent or read before resume.
 */
#include "xpc/XPCConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "xpc/XPCInboundBudget.h"
#include "xpc/XPCLog.h"

namespace tarn::platform {
namespace {

// A plain pointer that does not keep the connection alive; it is set just for the duration of a
// served call and is null on other threads.
thread_local XPCConnection* tCurrentConnection = nullptr;

// Makes `connection` the current connection while a served call runs on this thread.
class CurrentConnectionScope {
 public:
  // Remembers the previous value, so a scope nested in another on the same thread restores the
  // outer connection when it ends.
  explicit CurrentConnectionScope(XPCConnection* connection)
      : previous_(std::exchange(tCurrentConnection, connection)) {}
  ~CurrentConnectionScope() { tCurrentConnection = previous_; }
  CurrentConnectionScope(const CurrentConnectionScope&) = delete;
  CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;

 private:
  XPCConnection* previous_;
};

// One counter for the whole process, so ids stay distinct across reconnects and a late reply
// cannot match a newer call by accident.
std::atomic<std::uint64_t> gNextCallId{1};

constexpr std::size_t kReadChunk = 64 * 1024;
// With 64 KiB per read, one wakeup takes at most 16 * 64 KiB = 1 MiB before other work on the
// queue gets a turn.
constexpr std::size_t kReadsPerWakeup = 16;
constexpr std::size_t kMaxBufferedFds = 64;
// Room for the descriptors of two full messages in one read. If more arrive, the kernel sets
// MSG_CTRUNC and onReadable drops the connection.
constexpr std::size_t kFdControlSpace = CMSG_SPACE(sizeof(int) * kMaxMessageFds * 2);

// Runs a callback that belongs to someone else: nothing it throws reaches the I/O threads.
template <typename F>
void runGuarded(std::string_view what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    xpcLog().error(fmt::format("XPC: {} threw: {}", what, e.what()));
  } catch (...) {
    xpcLog().error(fmt::format("XPC: {} threw", what));
  }
}

XPCError errorOf(XPCErrorCode code, std::string description) {
  return XPCError{code, std::move(description)};
}

}  // namespace

// One socket and all that belongs to it. A dialled connection gets a new Channel when it
// reconnects, while posted work may still hold the old one; `closed` and `retired` tell that work
// to stop.
struct XPCConnection::Channel {
  Channel(asio::io_context& io, UniqueFd socket, PeerIdentity identity)
      : descriptor(io), peer(std::move(identity)) {
    // Taken over only once registered: a failure (out of memory or descriptors) closes it.
    descriptor.assign(socket.get());
    // The descriptor owns the socket from here on; without the release it would be closed twice.
    static_cast<void>(socket.release());
  }

  // The shared descriptors stay open until the frame has been written completely, even if the
  // sender lets go of them earlier.
  struct OutFrame {
    std::string bytes;
    std::size_t offset = 0;
    std::vector<SharedFd> fds;
    bool fdsSent = false;
    std::size_t cost = 0;  // what it holds while it waits, counted in queuedBytes
  };

  // Waited on and read on the queue; written to and shut down under the connection's mutex; closed
  // on the queue under that mutex too, so no other thread uses its number once another socket
  // may hold it.
  asio::posix::stream_descriptor descriptor;
  PeerIdentity peer;

  // Set under the connection's mutex (writers check it there before using the descriptor);
  // the queue reads it without the lock.
  std::atomic<bool> closed{false};

  // Under the connection's mutex.
  std::deque<OutFrame> out;
  // The sum of the `cost` of the frames in `out`: writeLocked adds, flushLocked subtracts, and
  // closing sets it to zero.
  std::size_t queuedBytes = 0;
  // True while a wait for writability is posted or pending. It keeps a second wait from being
  // started and tells writers to leave their frames in the queue.
  bool writeArmed = false;
  bool readPaused = false;  // until the replies waiting are written

  // On the queue only.
  XPCFrameDecoder decoder;
  // Descriptors that arrived but are not yet claimed by a frame, in order of arrival.
  std::deque<UniqueFd> receivedFds;
  // Set once the descriptor is closed; no wait or read may be started after that.
  bool retired = false;
  std::size_t budgetHeld = 0;  // taken from the peer user's inbound budget for the frame read

  // Asio's native_handle is not const, although reading the number changes nothing.
  int fd() const { return const_cast<asio::posix::stream_descriptor&>(descriptor).native_handle(); }
};

// What one received call still needs for its answer. The weak pointers let a slow answer outlive
// the connection without keeping it open. When the last holder goes without having answered, the
// destructor sends an error, so the caller does not wait forever.
struct XPCReply::State {
  std::weak_ptr<XPCConnection> connection;
  std::weak_ptr<XPCConnection::Channel> channel;
  std::uint64_t id = 0;
  std::string selector;
  std::atomic<bool> answered{false};

  bool answer(nlohmann::json values, std::optional<std::string> error, std::vector<SharedFd> fds) {
    // The exchange picks one winner among threads that answer at once; later answers return false.
    // True means that this answer was the first, not that it reached the peer.
    if (answered.exchange(true)) return false;
    if (auto c = connection.lock()) {
      c->sendReply(channel, id, std::move(values), std::move(error), std::move(fds));
    }
    return true;
  }

  ~State() {
    if (!answered.load()) {
      xpcLog().error(fmt::format("XPC: {} was not answered", selector));
      answer(nlohmann::json::array(), std::string("the call was not answered"), {});
    }
  }
};

bool XPCReply::send(nlohmann::json values, std::vector<SharedFd> fds) const {
  // A one-way message is served with an empty reply, and answering that does nothing.
  if (!state_) return false;
  return state_->answer(std::move(values), std::nullopt, std::move(fds));
}

bool XPCReply::fail(std::string text) const {
  if (!state_) return false;
  return state_->answer(nlohmann::json::array(), std::move(text), {});
}

void XPCRemoteProxy::call(std::string_view selector, nlohmann::json args, ReplyHandler onReply,
                          std::vector<SharedFd> fds) const {
  // The remote interface decides what may be sent: an unknown selector, or a one-way one, is
  // turned down here without touching the socket.
  const XPCMethod* method = interface_ ? interface_->method(selector) : nullptr;
  if (method == nullptr || method->oneWay) {
    // A programming error on this side; answer it like any failed message.
    connection_->failLater(
        XPCConnection::PendingCall{nullptr, errorHandler_, {}, std::string(selector)},
        errorOf(XPCErrorCode::replyInvalid,
                fmt::format("{} is not a call of the remote interface", selector)));
    return;
  }
  XPCMessage message;
  message.kind = XPCMessageKind::call;
  message.selector = std::string(selector);
  message.args = std::move(args);
  // The reply types travel with the pending call, so the answer is checked against the interface
  // that was in force when the call was made.
  connection_->submit(std::move(message), std::move(fds),
                      XPCConnection::PendingCall{std::move(onReply), errorHandler_, method->reply,
                                                 std::string(selector)});
}

void XPCRemoteProxy::send(std::string_view selector, nlohmann::json args,
                          std::vector<SharedFd> fds) const {
  const XPCMethod* method = interface_ ? interface_->method(selector) : nullptr;
  if (method == nullptr || !method->oneWay) {
    // A one-way message has no pending call through which an error could be reported, so it is
    // logged.
    xpcLog().error(
        fmt::format("XPC: {} is not a one-way message of the remote interface", selector));
    return;
  }
  XPCMessage message;
  message.kind = XPCMessageKind::oneway;
  message.selector = std::string(selector);
  message.args = std::move(args);
  connection_->submit(std::move(message), std::move(fds), std::nullopt);
}

XPCConnection::XPCConnection(Role role, std::string serviceName, XPCServiceScope scope)
    : role_(role),
      serviceName_(std::move(serviceName)),
      scope_(scope),
      queue_(std::make_unique<XPCQueue>()) {}

XPCConnection::~XPCConnection() = default;

std::shared_ptr<XPCConnection> XPCConnection::forService(std::string serviceName,
                                                         XPCServiceScope scope) {
  // Does not connect yet: the first message submitted after resume dials the service.
  return std::shared_ptr<XPCConnection>(
      new XPCConnection(Role::dialled, std::move(serviceName), scope));
}

std::shared_ptr<XPCConnection> XPCConnection::fromConnectedSocket(UniqueFd socket) {
  PeerIdentity peer = readPeerIdentity(socket.get());
  return accepted(std::move(socket), std::move(peer));
}

std::shared_ptr<XPCConnection> XPCConnection::accepted(UniqueFd socket, PeerIdentity peer) {
  auto connection = std::shared_ptr<XPCConnection>(
      new XPCConnection(Role::accepted, std::string(), XPCServiceScope::system));
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  // The socket is attached at once, but reading waits for resume, so the owner can set the
  // exported object and the handlers before the first message is served. The lock is taken because
  // attachLocked expects it.
  std::lock_guard lock(connection->mutex_);
  connection->attachLocked(std::move(socket), std::move(peer));
  return connection;
}

void XPCConnection::setExportedInterface(std::shared_ptr<const XPCInterface> interface) {
  std::lock_guard lock(mutex_);
  exportedInterface_ = std::move(interface);
}

void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
  std::lock_guard lock(mutex_);
  // Invalidation lets go of the object once. One stored afterwards would stay, and if it refers
  // back to the connection neither would be freed.
  if (!invalidated_) exportedObject_ = std::move(object);
}

void XPCConnection::setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface) {
  std::lock_guard lock(mutex_);
  remoteInterface_ = std::move(interface);
}

std::shared_ptr<const XPCInterface> XPCConnection::remoteObjectInterface() const {
  std::lock_guard lock(mutex_);
  return remoteInterface_;
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!invalidated_) invalidationHandler_ = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!invalidated_) interruptionHandler_ = std::move(handler);
}

bool XPCConnection::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

PeerIdentity XPCConnection::peerIdentity() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

std::shared_ptr<XPCConnection> XPCConnection::currentConnection() {
  return tCurrentConnection ? tCurrentConnection->shared_from_this() : nullptr;
}

XPCRemoteProxy XPCConnection::remoteObjectProxyWithErrorHandler(
    XPCRemoteProxy::ErrorHandler handler) {
  // The interface is looked up now, so a proxy made earlier does not see one that is set later.
  return XPCRemoteProxy(shared_from_this(), remoteObjectInterface(), std::move(handler));
}

std::string XPCConnection::describe() const {
  if (role_ == Role::dialled) return fmt::format("service {}", serviceName_);
  // Takes the mutex, so it must not be called while that is held. The service's name does not
  // change and needs no lock.
  std::lock_guard lock(mutex_);
  return fmt::format("peer pid {}", peer_.pid);
}

// Starts reading on an accepted socket and sends what was submitted earlier, in its order. Calling
// it again, or after invalidation, does nothing.
void XPCConnection::resume() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || invalidated_) return;
    resumed_ = true;
    held.swap(held_);
    if (channel_) armRead(channel_);
  }
  // Outside the lock, because submit takes it again. A message that meets an invalidation in
  // between fails there like any other.
  for (auto& h : held) submit(std::move(h.message), std::move(h.fds), std::move(h.pending));
}

// May be called from any thread, including from a served call. State is taken under the lock so
// that later messages fail at once, while the closing of the descriptor and the handlers are left
// to the queue. The first call wins.
void XPCConnection::invalidate() {
  std::shared_ptr<Channel> channel;
  std::map<std::uint64_t, PendingCall> pending;
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    channel = std::move(channel_);
    channel_.reset();
    if (channel) closeChannelLocked(*channel);
    pending.swap(pending_);
    held.swap(held_);
  }
  asio::post(queue_->context(), [self = shared_from_this(), channel = std::move(channel),
                                 pending = std::move(pending), held = std::move(held)]() mutable {
    self->finishInvalidation(std::move(channel), std::move(pending), std::move(held));
  });
}

// Runs on the queue. Outstanding calls fail first, then the messages held before resume, and the
// invalidation handler comes last, when no call of this connection is left to report.
void XPCConnection::finishInvalidation(std::shared_ptr<Channel> channel,
                                       std::map<std::uint64_t, PendingCall> pending,
                                       std::vector<Held> held) {
  if (channel) retire(*channel);
  const XPCError error = errorOf(XPCErrorCode::invalid, "The connection was invalidated");
  for (auto& entry : pending) {
    auto& call = entry.second;  // a plain reference: lambdas cannot capture bindings everywhere
    if (call.onError) runGuarded("an error handler", [&] { call.onError(error); });
  }
  for (auto& h : held) {
    if (h.pending && h.pending->onError) {
      runGuarded("an error handler", [&] { h.pending->onError(error); });
    }
  }
  std::function<void()> invalidation;
  std::function<void()> interruption;
  std::shared_ptr<XPCExportedObject> object;
  {
    // The callbacks and the object are moved out under the lock but run and destroyed after it,
    // since their code or destructors may use the connection. The interruption handler is not
    // called, just dropped, so that what it captured is freed.
    std::lock_guard lock(mutex_);
    invalidation = std::move(invalidationHandler_);
    interruption = std::move(interruptionHandler_);
    object = std::move(exportedObject_);
    invalidationHandler_ = nullptr;
    interruptionHandler_ = nullptr;
    exportedObject_.reset();
  }
  if (invalidation) runGuarded("an invalidation handler", invalidation);
}

// Posts the error even when it is known at once, so an error handler does not run inside the
// caller's own call or while the mutex is held.
void XPCConnection::failLater(PendingCall pending, XPCError error) {
  if (!pending.onError) return;
  asio::post(queue_->context(), [pending = std::move(pending), error = std::move(error)] {
    runGuarded("an error handler", [&] { pending.onError(error); });
  });
}

void XPCConnection::submit(XPCMessage message, std::vector<SharedFd> fds,
                           std::optional<PendingCall> pending) {
  if (fds.size() > kMaxMessageFds) {
    if (pending) {
      failLater(std::move(*pending), errorOf(XPCErrorCode::replyInvalid,
                                             fmt::format("{} carries more than {} descriptors",
                                                         message.selector, kMaxMessageFds)));
    }
    return;
  }
  // The id goes into the frame and later keys pending_; one-way messages do without one.
  if (message.kind == XPCMessageKind::call) message.id = gNextCallId.fetch_add(1);
  message.fdCount = fds.size();
  std::string frame = encodeXPCFrame(message);
  // The limit applies to the frame without its first four bytes.
  if (frame.size() - 4 > kMaxFrameBytes) {
    xpcLog().error(
        fmt::format("XPC: {} is too large to send ({} bytes)", message.selector, frame.size() - 4));
    if (pending) {
      failLater(std::move(*pending),
                errorOf(XPCErrorCode::replyInvalid,
                        fmt::format("{} is too large to send", message.selector)));
    }
    return;
  }

  std::optional<XPCError> failure;
  bool dialFailed = false;
  std::shared_ptr<Channel> lost;
  std::string lostWhy;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) {
      failure = errorOf(XPCErrorCode::invalid, "The connection was invalidated");
    } else if (!resumed_) {
      // The frame encoded above is dropped. resume submits the message anew, so a held call gets
      // its final id and encoding then.
      held_.push_back(Held{std::move(message), std::move(fds), std::move(pending)});
      return;
    } else {
      // Reached on first use and again after a lost channel, which is how a dialled connection
      // reconnects. The mutex stays held while connecting, so other users of this connection wait
      // as well.
      if (!channel_ && role_ == Role::dialled) {
        std::string why;
        if (!dialLocked(why)) {
          failure = errorOf(XPCErrorCode::invalid, std::move(why));
          dialFailed = true;
        }
      }
      if (!failure && !channel_) {
        failure = errorOf(XPCErrorCode::invalid, "The connection was invalidated");
      }
      if (!failure) {
        // Registered before writing: if the write fails, channelLost finds the call in pending_
        // and reports the error to its handler.
        if (pending) pending_.emplace(message.id, std::move(*pending));
        if (auto why = writeLocked(channel_, std::move(frame), std::move(fds))) {
          lost = channel_;
          lostWhy = std::move(*why);
        }
      }
    }
  }
  if (lost) {
    // channelLost must run on the queue and takes the mutex, so it is posted after the lock is
    // released.
    asio::post(queue_->context(),
               [self = shared_from_this(), lost, lostWhy] { self->channelLost(lost, lostWhy); });
    return;
  }
  if (failure) {
    if (dialFailed) xpcLog().error(fmt::format("XPC: {}", failure->description));
    if (pending) failLater(std::move(*pending), *failure);
    // A service that cannot be reached ends the connection for good, while a lost channel does
    // not. The call's own error was posted first and so is queued ahead of the invalidation
    // handler.
    if (dialFailed) invalidate();
  }
}

// Call with the mutex held. Returns the attached channel with reading already armed, or null with
// the reason in `failure`.
std::shared_ptr<XPCConnection::Channel> XPCConnection::dialLocked(std::string& failure) {
  auto path = serviceSocketPath(serviceName_, scope_);
  if (!path) {
    failure = fmt::format("Cannot connect to service {}: {}", serviceName_, path.error());
    return nullptr;
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    failure = fmt::format("Cannot connect to service {}: {}", serviceName_, std::strerror(errno));
    return nullptr;
  }
  // A listener whose backlog is full makes connect wait; bound that wait.
  timeval limit{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy with its NUL fits, because serviceSocketPath refuses a path that fills sun_path.
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    failure = fmt::format("Cannot connect to service {} at {}: {}", serviceName_, *path,
                          std::strerror(errno));
    return nullptr;
  }
  timeval none{0, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  // Made non-blocking just now: set earlier, connect would not have waited and the send timeout
  // would have had no effect.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  PeerIdentity peer = readPeerIdentity(socket.get());
  auto channel = attachLocked(std::move(socket), std::move(peer));
  armRead(channel);
  return channel;
}

std::shared_ptr<XPCConnection::Channel> XPCConnection::attachLocked(UniqueFd socket,
                                                                    PeerIdentity peer) {
  // The connection remembers its latest peer, while the channel keeps a copy of its own, so
  // logging and budget accounting for an old socket still name the right process.
  peer_ = peer;
  channel_ = std::make_shared<Channel>(queue_->context(), std::move(socket), std::move(peer));
  return channel_;
}

// Call with the mutex held. A returned reason means that the channel is lost; the caller must
// release the lock and post channelLost.
std::optional<std::string> XPCConnection::writeLocked(const std::shared_ptr<Channel>& channel,
                                                      std::string frame,
                                                      std::vector<SharedFd> fds) {
  if (channel->closed) return std::string("connection closed");
  // The queue holds the frame's buffer and its bookkeeping: a peer sending tiny calls that it
  // never reads the replies of costs that, not the bytes of the replies only.
  const std::size_t cost = frame.capacity() + sizeof(Channel::OutFrame) + kQueueEntryOverhead +
                           fds.size() * sizeof(SharedFd);
  channel->queuedBytes += cost;
  channel->out.push_back(Channel::OutFrame{std::move(frame), 0, std::move(fds), false, cost});
  // Checked with the new frame included, so the one that crosses the limit ends the connection
  // instead of being dropped silently.
  if (channel->queuedBytes > kMaxQueuedBytes) {
    return fmt::format("the peer does not read ({} bytes waiting)", channel->queuedBytes);
  }
  // Earlier frames are still waiting for the socket. The pending wait will send this one after
  // them, which keeps the order.
  if (channel->writeArmed) return std::nullopt;
  // Tries on the caller's own thread first, so a message that the socket takes at once needs no
  // trip through the queue.
  if (auto why = flushLocked(*channel)) return why;
  resumeReadingLocked(channel);
  if (!channel->out.empty()) {
    channel->writeArmed = true;
    armWrite(channel);
  }
  return std::nullopt;
}

void XPCConnection::resumeReadingLocked(const std::shared_ptr<Channel>& channel) {
  // Reading was paused because the peer let its replies pile up; it starts again once the backlog
  // is at or below the threshold that paused it.
  if (!channel->readPaused || channel->queuedBytes > kPauseReadingAtQueuedBytes) return;
  channel->readPaused = false;
  armRead(channel);
}

// Returns nothing both when all is written and when the socket is full; callers look at `out` to
// tell the two apart. A reason is returned for a real failure.
std::optional<std::string> XPCConnection::flushLocked(Channel& channel) {
  while (!channel.out.empty()) {
    auto& frame = channel.out.front();
    // Continues where the last write stopped: if 65,536 of 100,000 bytes went out, the next try
    // starts at offset 65,536 with 34,464 left.
    iovec io{frame.bytes.data() + frame.offset, frame.bytes.size() - frame.offset};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    std::array<char, kFdControlSpace> control{};
    // Descriptors accompany the first bytes of their frame. Attached again to the rest of a partly
    // written frame, they would arrive twice and shift those of later frames.
    if (!frame.fdsSent && !frame.fds.empty()) {
      header.msg_control = control.data();
      header.msg_controllen = CMSG_SPACE(sizeof(int) * frame.fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * frame.fds.size());
      auto* slots = reinterpret_cast<int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < frame.fds.size(); ++i) {
        slots[i] = frame.fds[i] ? frame.fds[i]->get() : -1;
      }
    }
    // The mutex is held, so the call must not block; and a peer that has gone must give an error,
    // not SIGPIPE.
    const ssize_t n = ::sendmsg(channel.fd(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return fmt::format("send failed: {}", std::strerror(errno));
    }
    frame.fdsSent = true;
    frame.offset += static_cast<std::size_t>(n);
    if (frame.offset == frame.bytes.size()) {
      channel.queuedBytes -= frame.cost;
      channel.out.pop_front();
    }
  }
  return std::nullopt;
}

void XPCConnection::armWrite(const std::shared_ptr<Channel>& channel) {
  // Asio's descriptor is not safe for use from several threads, so a wait is started on the queue
  // and not by the writer.
  asio::post(queue_->context(),
             [self = shared_from_this(), channel] { self->waitWritable(channel); });
}

void XPCConnection::waitWritable(const std::shared_ptr<Channel>& channel) {
  if (channel->retired) return;
  channel->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [self = shared_from_this(), channel](const asio::error_code& ec) {
                                   std::optional<std::string> why;
                                   {
                                     std::lock_guard lock(self->mutex_);
                                     // The channel ended while waiting. Whoever closed it deals
                                     // with the calls, so nothing is reported here.
                                     if (ec || channel->closed) {
                                       channel->writeArmed = false;
                                       return;
                                     }
                                     why = self->flushLocked(*channel);
                                     if (!why) self->resumeReadingLocked(channel);
                                     if (!why && !channel->out.empty()) {
                                       // Starting a wait with the mutex held is harmless, since
                                       // Asio does not run the handler from within async_wait.
                                       // writeArmed stays true throughout.
                                       self->waitWritable(channel);
                                       return;
                                     }
                                     channel->writeArmed = false;
                                   }
                                   // After the lock is released, because channelLost takes it.
                                   if (why) self->channelLost(channel, *why);
                                 });
}

void XPCConnection::armRead(const std::shared_ptr<Channel>& channel) {
  asio::post(queue_->context(),
             [self = shared_from_this(), channel] { self->waitReadable(channel); });
}

void XPCConnection::waitReadable(const std::shared_ptr<Channel>& channel) {
  if (channel->retired) return;
  channel->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self = shared_from_this(), channel](const asio::error_code& ec) {
                                   // Closing the descriptor in retire cancels the wait. Other
                                   // errors go on to onReadable, where recvmsg finds out what
                                   // happened.
                                   if (ec == asio::error::operation_aborted) return;
                                   self->onReadable(channel);
                                 });
}

// Reads until the socket is drained, the reading must pause, the channel ends or the rounds are
// used up. A path that leaves the channel readable has to arrange the next wakeup, or the
// connection would fall silent.
void XPCConnection::onReadable(const std::shared_ptr<Channel>& channel) {
  if (channel->retired) return;
  std::array<char, kReadChunk> buffer;
  for (std::size_t round = 0; round < kReadsPerWakeup; ++round) {
    // invalidate closes a channel from any thread; its shutdown wakes the wait, and the descriptor
    // is then closed here on the queue.
    if (channel->closed) {
      retire(*channel);
      return;
    }
    // No new wait is armed here: the flush that shrinks the backlog, or the budget's retry, does
    // it.
    if (!mayRead(channel)) return;
    iovec io{buffer.data(), buffer.size()};
    std::array<char, kFdControlSpace> control{};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(channel->fd(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReadable(channel);
      return;
    }
    // Takes ownership of the descriptors before any early return, so those of a rejected read are
    // closed too. After a failed recvmsg the zeroed control buffer yields none.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // Three descriptors, for example, come as a length of CMSG_LEN(12), which leaves 12 / 4 = 3.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* slots = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) channel->receivedFds.emplace_back(slots[i]);
    }
    if (n < 0) {
      channelLost(channel, fmt::format("receive failed: {}", std::strerror(errno)));
      return;
    }
    if (n == 0) {
      channelLost(channel, "the peer closed the connection");
      return;
    }
    // Truncated control data means that descriptors were lost, and later frames could no longer be
    // matched with theirs. The second test bounds what a peer can park here without naming it in a
    // frame.
    if ((header.msg_flags & MSG_CTRUNC) != 0 || channel->receivedFds.size() > kMaxBufferedFds) {
      channelLost(channel, "the peer sent too many descriptors");
      return;
    }
    channel->decoder.feed(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    if (!dispatchFrames(channel)) return;
    // A short read drained the socket for now. Waiting re-registers the descriptor, which
    // reports data that arrived meanwhile, so no read that would only say EAGAIN is needed.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      waitReadable(channel);
      return;
    }
  }
  armRead(channel);  // more may be waiting; let other work on this queue run first
}

// Decides before a read whether more input may be taken in. An accepted connection pauses while
// its peer leaves replies unread, and a large frame must first get its share of the inbound
// budget.
bool XPCConnection::mayRead(const std::shared_ptr<Channel>& channel) {
  if (role_ == Role::accepted) {
    std::lock_guard lock(mutex_);
    if (channel->queuedBytes > kPauseReadingAtQueuedBytes) {
      channel->readPaused = true;  // the flush that brings it down reads again
      return false;
    }
  }
  const std::size_t announced = channel->decoder.collecting();
  // Small frames are not counted. A budget already held belongs to the frame still being
  // collected, which must not be charged again at the next read.
  if (announced <= XPCInboundBudget::kUncountedFrameBytes || channel->budgetHeld > 0) return true;
  // Counted as it will be once decoded, which is many times its text.
  const std::size_t cost = XPCInboundBudget::costOf(announced, kMaxUntrustedFrameValues);
  // Weak pointers, so that waiting for budget does not keep a connection alive that everyone else
  // has let go.
  auto retry = [weakSelf = weak_from_this(), weakChannel = std::weak_ptr<Channel>(channel)] {
    auto self = weakSelf.lock();
    auto channel = weakChannel.lock();
    if (self && channel) self->armRead(channel);
  };
  if (!XPCInboundBudget::shared().take(channel->peer.uid, cost, std::move(retry))) {
    return false;
  }
  channel->budgetHeld = cost;
  return true;
}

void XPCConnection::giveBackBudget(Channel& channel) {
  if (channel.budgetHeld == 0) return;
  // The exchange leaves zero behind, so the amount goes back once even though both a served frame
  // and retire ask for it.
  XPCInboundBudget::shared().giveBack(channel.peer.uid, std::exchange(channel.budgetHeld, 0));
}

// Serves the complete frames in the decoder, in order. False means that the channel has ended and
// the caller must not read or wait on it again.
bool XPCConnection::dispatchFrames(const std::shared_ptr<Channel>& channel) {
  while (true) {
    auto body = channel->decoder.next();
    if (!body) {
      channelLost(channel, body.error());
      return false;
    }
    // No error but no body either: the next frame is still incomplete and needs more bytes.
    if (!*body) return true;
    // A frame from a user's process is held to what a call may need; root's processes and the
    // services this side dialled are trusted with more.
    const bool untrusted = role_ == Role::accepted && channel->peer.uid != 0;
    auto message = decodeXPCFrameBody(**body, untrusted ? kMaxUntrustedFrameValues : SIZE_MAX);
    // The budget taken for this frame (the one being collected is always the next cut) goes back
    // once it is served.
    struct GiveBack {
      Channel& channel;
      ~GiveBack() { giveBackBudget(channel); }
    } giveBack{*channel};
    if (!message) {
      channelLost(channel, fmt::format("the peer sent an unreadable frame: {}", message.error()));
      return false;
    }
    // The sender attaches descriptors to a frame's first bytes, so by the time the frame is
    // complete they must be here.
    if (message->fdCount > channel->receivedFds.size()) {
      channelLost(channel, "a frame names descriptors that did not arrive");
      return false;
    }
    // Frames carry just a count; which descriptors are theirs follows from the order of arrival.
    // Those that the served object does not take are closed with this vector.
    std::vector<UniqueFd> fds;
    for (std::size_t i = 0; i < message->fdCount; ++i) {
      fds.push_back(std::move(channel->receivedFds.front()));
      channel->receivedFds.pop_front();
    }
    handleFrame(channel, std::move(*message), std::move(fds));
    // Serving runs foreign code, which may have invalidated this connection. The remaining frames
    // must then not be served.
    if (channel->retired) return false;
    if (channel->closed) {
      retire(*channel);
      return false;
    }
  }
}

// Runs on the queue, without the mutex held, since it takes it. Closing under the mutex keeps a
// writer on another thread from using the number after the kernel has given it to a new file.
void XPCConnection::retire(Channel& channel) {
  if (channel.retired) return;
  channel.retired = true;
  {
    std::lock_guard lock(mutex_);
    asio::error_code ignored;
    channel.descriptor.close(ignored);
  }
  channel.receivedFds.clear();
  giveBackBudget(channel);
}

// Ends a channel from any thread with the mutex held: no more writes, and the waiting frames with
// their descriptors are dropped. The descriptor itself is closed later by retire.
void XPCConnection::closeChannelLocked(Channel& channel) {
  if (channel.closed) return;
  channel.closed = true;
  channel.out.clear();
  channel.queuedBytes = 0;
  // Wakes a pending wait on the queue, which then retires the descriptor; the peer sees the end.
  // The queue may see `closed` and retire before this line runs: never shut down a closed number.
  if (channel.descriptor.is_open()) ::shutdown(channel.fd(), SHUT_RDWR);
}

void XPCConnection::handleFrame(const std::shared_ptr<Channel>& channel, XPCMessage message,
                                std::vector<UniqueFd> fds) {
  if (message.kind == XPCMessageKind::reply) {
    // A reply belongs to a call this side made; calls and one-way messages go to the exported
    // object. Both directions share the one socket.
    deliverReply(message, fds);
  } else {
    serve(channel, message, fds);
  }
}

void XPCConnection::serve(const std::shared_ptr<Channel>& channel, XPCMessage& message,
                          std::vector<UniqueFd>& fds) {
  std::shared_ptr<const XPCInterface> interface;
  std::shared_ptr<XPCExportedObject> object;
  {
    // Copies are taken and the lock is released before the object is invoked, so it may use this
    // connection, and it stays alive even if the call invalidates the connection.
    std::lock_guard lock(mutex_);
    interface = exportedInterface_;
    object = exportedObject_;
  }
  const bool isCall = message.kind == XPCMessageKind::call;
  const XPCMethod* method = interface ? interface->method(message.selector) : nullptr;
  std::optional<std::string> refusal;
  if (!interface || !object) {
    refusal = "no object is exported on this connection";
  } else if (method == nullptr) {
    refusal = fmt::format("unrecognized selector {}", message.selector);
  } else if (method->oneWay == isCall) {
    refusal = method->oneWay ? fmt::format("{} is a one-way message", message.selector)
                             : fmt::format("{} expects a reply", message.selector);
  } else if (auto bad = checkXPCValues(message.args, method->arguments, fds.size(),
                                       method->omissibleArguments)) {
    refusal = fmt::format("{}: {}", message.selector, *bad);
  }
  if (refusal) {
    xpcLog().error(
        fmt::format("XPC: refused a message from pid {}: {}", channel->peer.pid, *refusal));
    // The refusal goes back just to a call; the sender of a one-way message is not waiting for
    // anything, so the log has to do.
    if (isCall) sendReply(channel, message.id, nlohmann::json::array(), refusal, {});
    return;
  }

  XPCReply reply;
  if (isCall) {
    auto state = std::make_shared<XPCReply::State>();
    // The channel is recorded along with the connection, so the answer goes to the socket the call
    // came from.
    state->connection = weak_from_this();
    state->channel = channel;
    state->id = message.id;
    state->selector = message.selector;
    reply = XPCReply(std::move(state));
  }
  CurrentConnectionScope scope(this);
  try {
    object->invoke(message.selector, message.args, fds, reply);
  } catch (const std::exception& e) {
    xpcLog().error(fmt::format("XPC: {} failed: {}", message.selector, e.what()));
    // The peer learns that the call failed, while the exception's text stays in the local log. If
    // the object had already answered before it threw, this does nothing.
    reply.fail(fmt::format("{} failed", message.selector));
  } catch (...) {
    xpcLog().error(fmt::format("XPC: {} failed", message.selector));
    reply.fail(fmt::format("{} failed", message.selector));
  }
}

void XPCConnection::deliverReply(XPCMessage& message, std::vector<UniqueFd>& fds) {
  std::optional<PendingCall> call;
  {
    std::lock_guard lock(mutex_);
    // The entry is removed under the lock, so a call ends once: here, or in channelLost or an
    // invalidation, whichever takes it first.
    auto it = pending_.find(message.id);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!call) {
    xpcLog().error(
        fmt::format("XPC: a reply to no outstanding call (id {}) from {}", message.id, describe()));
    return;
  }
  std::optional<XPCError> error;
  if (message.error) {
    error = errorOf(XPCErrorCode::replyInvalid,
                    fmt::format("The peer refused {}: {}", call->selector, *message.error));
  } else if (auto bad = checkXPCValues(message.args, call->replyTypes, fds.size())) {
    xpcLog().error(
        fmt::format("XPC: the reply to {} does not fit the interface: {}", call->selector, *bad));
    error = errorOf(XPCErrorCode::replyInvalid,
                    fmt::format("The reply to {} does not fit the interface", call->selector));
  }
  if (error) {
    if (call->onError) runGuarded("an error handler", [&] { call->onError(*error); });
    return;
  }
  if (call->onReply) {
    runGuarded("a reply handler", [&] {
      call->onReply(XPCReplyValues{std::move(message.args), std::move(fds)});
    });
  }
}

// May run on any thread, since the object can answer long after the call was served.
void XPCConnection::sendReply(const std::weak_ptr<Channel>& weakChannel, std::uint64_t id,
                              nlohmann::json values, std::optional<std::string> error,
                              std::vector<SharedFd> fds) {
  auto channel = weakChannel.lock();
  // Without its channel there is nowhere to answer; a newer channel of the same connection does
  // not know this id.
  if (!channel) return;
  XPCMessage message;
  message.kind = XPCMessageKind::reply;
  message.id = id;
  message.args = std::move(values);
  message.error = std::move(error);
  message.fdCount = fds.size();
  std::string frame = encodeXPCFrame(message);
  // The caller is waiting, so an oversized reply is replaced by a short error instead of being
  // dropped. Its descriptors and their count go too, since the two must agree.
  if (frame.size() - 4 > kMaxFrameBytes || fds.size() > kMaxMessageFds) {
    xpcLog().error("XPC: a reply is too large to send");
    message.args = nlohmann::json::array();
    message.error = "the reply is too large to send";
    message.fdCount = 0;
    fds.clear();
    frame = encodeXPCFrame(message);
  }
  std::optional<std::string> why;
  {
    std::lock_guard lock(mutex_);
    if (channel->closed) return;  // the caller is gone or reconnected; its call already failed
    why = writeLocked(channel, std::move(frame), std::move(fds));
  }
  if (why) {
    asio::post(queue_->context(), [self = shared_from_this(), channel, why = *why] {
      self->channelLost(channel, why);
    });
  }
}

// Runs on the queue, without the mutex held, and may be reached more than once for a channel. The
// first pass takes the outstanding calls; a later one finds another channel, or none, in channel_
// and stops after retiring.
void XPCConnection::channelLost(const std::shared_ptr<Channel>& channel, std::string_view why) {
  // A channel already closed was ended on this side or reported before, so it is not logged again.
  if (!channel->closed) {
    xpcLog().info(fmt::format("XPC: connection to {} ended: {}", describe(), why));
  }
  std::map<std::uint64_t, PendingCall> pending;
  std::vector<Held> held;
  std::function<void()> interruption;
  bool current = false;
  bool invalidateNow = false;
  {
    std::lock_guard lock(mutex_);
    closeChannelLocked(*channel);
    // The connection may have reconnected or been invalidated meanwhile. Its pending calls then
    // belong to the newer channel or were taken already, and must not be failed here.
    if (channel_ == channel) {
      current = true;
      channel_.reset();
      pending.swap(pending_);
      if (!invalidated_) {
        // An accepted connection has no address to dial again, so losing its socket is final. A
        // dialled one keeps its state and reconnects at the next message.
        if (role_ == Role::accepted) {
          invalidated_ = true;
          invalidateNow = true;
          held.swap(held_);
        } else {
          // Copied and not moved, because each later interruption calls it again.
          interruption = interruptionHandler_;
        }
      }
    }
  }
  retire(*channel);
  if (!current) return;
  if (invalidateNow) {
    // The channel was retired above, so null is passed. This already runs on the queue, so nothing
    // needs to be posted.
    finishInvalidation(nullptr, std::move(pending), std::move(held));
    return;
  }
  const XPCError error = errorOf(XPCErrorCode::interrupted, "The connection was interrupted");
  for (auto& entry : pending) {
    auto& call = entry.second;  // a plain reference: lambdas cannot capture bindings everywhere
    if (call.onError) runGuarded("an error handler", [&] { call.onError(error); });
  }
  // Comes after the failed calls, so the handler finds none of the old ones outstanding when it
  // starts over.
  if (interruption) runGuarded("an interruption handler", interruption);
}

}  // namespace tarn::platform
