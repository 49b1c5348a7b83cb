/*
 * Listens on a service's Unix socket and turns each accepted peer into an XPCConnection that the
 * delegate may keep. resume() prepares the socket file and arms a wait on queue_; when it fires,
 * acceptReady() takes the waiting peers, lets the resolver name each, applies the connection
 * limits, asks the delegate and arms the next wait. mutex_ guards the state that callers on other
 * threads touch. The accept handlers use open_ and refusals_ without it, so those must stay on
 * queue_. invalidate() is final: a later resume() fails.
 */
#include "xpc/XPCListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "xpc/PeerIdentity.h"
#include "xpc/XPCLog.h"

namespace tarn::platform {
namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path, 108 bytes on Linux, so at most 107
  // characters.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True when a process accepts connections on the socket at `path`.
bool someoneListens(const std::string& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  sockaddr_un address = addressOf(path);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

tl::expected<void, std::string> prepareDirectory(const std::string& dir, XPCServiceScope scope) {
  std::error_code ec;
  // A directory that already exists keeps its mode. For a new one the mode is set explicitly
  // below, since creation is subject to the umask.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(fmt::format("cannot create {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), scope == XPCServiceScope::system ? 0755 : 0700);
  return {};
}

}  // namespace

XPCListener::XPCListener(std::string serviceName, XPCServiceScope scope)
    : serviceName_(std::move(serviceName)), scope_(scope), queue_(std::make_unique<XPCQueue>()) {}

XPCListener::~XPCListener() {
  if (descriptor_) {
    asio::error_code ignored;
    descriptor_->close(ignored);
  }
  if (listening_ && !invalidated_) {
    // The file is removed only if it is still the one this listener bound: another listener may
    // have put its own socket at the same path. lstat() looks at the entry itself, not at the
    // target of a link.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
        st.st_ino == socketInode_) {
      ::unlink(path_.c_str());
    }
  }
}

std::shared_ptr<XPCListener> XPCListener::forService(std::string serviceName,
                                                     XPCServiceScope scope) {
  // The handlers call shared_from_this(), which needs an owning shared_ptr from the start.
  return std::shared_ptr<XPCListener>(new XPCListener(std::move(serviceName), scope));
}

void XPCListener::setDelegate(Delegate delegate) {
  // acceptReady() copies the delegate for each peer, so a change applies from the next peer whose
  // copy is taken.
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void XPCListener::setPeerResolver(PeerResolver resolver) {
  std::lock_guard lock(mutex_);
  resolver_ = std::move(resolver);
}

std::string XPCListener::socketPath() const {
  std::lock_guard lock(mutex_);
  // Empty until resume() has succeeded.
  return path_;
}

tl::expected<void, std::string> XPCListener::resume() {
  std::lock_guard lock(mutex_);
  if (invalidated_) return tl::unexpected(std::string("the listener was invalidated"));
  // A second resume() is a success that changes nothing.
  if (listening_) return {};
  auto path = serviceSocketPath(serviceName_, scope_);
  if (!path) return tl::unexpected(path.error());
  auto dir = serviceSocketDirectory(scope_);
  if (!dir) return tl::unexpected(dir.error());
  if (auto made = prepareDirectory(*dir, scope_); !made) return made;

  struct stat st {};
  // bind() fails when the path exists, so a dead socket must go first. A file of another type, or
  // a socket that still answers, is left alone and reported.
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return tl::unexpected(fmt::format("{} exists and is not a socket", *path));
    }
    if (someoneListens(*path)) {
      return tl::unexpected(fmt::format("another process listens on {}", *path));
    }
    ::unlink(path->c_str());  // left behind by a listener that died
  }

  // Non-blocking, because acceptReady() accepts until it gets EAGAIN; on a blocking socket it
  // would hang there.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_un address = addressOf(*path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return tl::unexpected(fmt::format("cannot bind {}: {}", *path, std::strerror(errno)));
  }
  // Root services take every local user (the peer check decides); a user's own only that user.
  ::chmod(path->c_str(), scope_ == XPCServiceScope::system ? 0666 : 0600);
  // Comes after the chmod: until listen() connections are refused, so no peer gets in under the
  // mode bind() gave the file.
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    // Saved because unlink() may change errno.
    const int error = errno;
    ::unlink(path->c_str());
    return tl::unexpected(fmt::format("cannot listen on {}: {}", *path, std::strerror(error)));
  }
  // Remembered so that the destructor and invalidate() can recognize this socket file.
  if (::lstat(path->c_str(), &st) == 0) {
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
  }
  path_ = *path;
  // From here the descriptor owns the socket. It is set before listening_, which invalidate()
  // takes as the sign that there is something to close.
  descriptor_ =
      std::make_unique<asio::posix::stream_descriptor>(queue_->context(), socket.release());
  listening_ = true;
  // Only posts work: the handler locks mutex_, which is still held here.
  armAccept();
  return {};
}

void XPCListener::invalidate() {
  std::lock_guard lock(mutex_);
  if (invalidated_) return;
  // Set even if the listener never started, so that resume() cannot start it later.
  invalidated_ = true;
  if (!listening_) return;
  struct stat st {};
  // The name is removed on the calling thread, so it is already free for another listener when
  // this returns.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_) {
    ::unlink(path_.c_str());
  }
  // Closed on the queue, where the accept handlers use the descriptor. Closing ends a pending wait
  // with an error, which releases the reference its handler holds. Connections already accepted
  // are not closed.
  asio::post(queue_->context(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->descriptor_->close(ignored);
  });
}

void XPCListener::armAccept() {
  // The handler and the wait hold the listener, so dropping outside references does not stop it;
  // invalidate() does. A wait fires once, so each path that goes on listening must arm exactly one
  // more.
  asio::post(queue_->context(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->invalidated_) return;
    }
    self->descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [self](const asio::error_code& ec) {
                                    if (ec) return;
                                    self->acceptReady();
                                  });
  });
}

std::optional<std::string> XPCListener::refusal(uid_t uid) {
  // Ended connections are dropped first, so they do not count against the limits below.
  std::erase_if(open_, [](const std::weak_ptr<XPCConnection>& w) {
    auto c = w.lock();
    return !c || c->isInvalidated();
  });
  const std::size_t total = open_.size();
  if (total >= kMaxConnections) return fmt::format("{} connections are open", total);
  // Root is bound by the total only, not by the limit per user or the reserve.
  if (uid == 0) return std::nullopt;
  std::size_t own = 0;
  for (const auto& weak : open_) {
    if (auto c = weak.lock(); c && c->effectiveUserIdentifier() == uid) ++own;
  }
  if (own >= kMaxConnectionsPerUser) return fmt::format("the user has {} connections open", own);
  // A user's first connection may take the reserve but its last few, which stay root's.
  const std::size_t limit = own == 0 ? kMaxConnections - kReservedConnections / 4
                                     : kMaxConnections - kReservedConnections;
  if (total >= limit) return fmt::format("{} connections are open", total);
  return std::nullopt;
}

void XPCListener::logRefusal(uid_t uid, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  // A user's first refusal is logged at once. Later ones within kRefusalLogInterval are only
  // counted, and the next line after it reports them: one refusal, two soon after and one past the
  // interval give two lines, the second with "2 more".
  const auto [entry, first] = refusals_.try_emplace(uid, Refusals{now, 0});
  if (!first && now - entry->second.logged < kRefusalLogInterval) {
    ++entry->second.unlogged;
    return;
  }
  const std::size_t unlogged = std::exchange(entry->second.unlogged, 0);
  entry->second.logged = now;
  xpcLog().error(
      fmt::format("XPC: {} refused a connection of uid {}: {}{}", serviceName_, uid, why,
                  unlogged == 0 ? std::string()
                                : fmt::format(" ({} more refused since the last line)", unlogged)));
  // Users no longer refused are forgotten, with what was not yet on record.
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    // The user just logged has a fresh time and stays. This sweep runs only when a line is
    // written, so the leftover count of another user waits until then.
    if (now - it->second.logged < kRefusalLogInterval) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) {
      xpcLog().error(fmt::format("XPC: {} refused {} more connections of uid {}", serviceName_,
                                 it->second.unlogged, it->first));
    }
    it = refusals_.erase(it);
  }
}

void XPCListener::acceptReady() {
  while (true) {
    {
      // Checked before each accept, so invalidate() also stops a loop that is working through a
      // backlog.
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
    }
    const int fd =
        ::accept4(descriptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The call was interrupted, or the peer left before it was accepted: neither says anything
      // about the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The backlog is empty; the wait is armed again below the loop.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors, say: wait a little instead of spinning on a ready socket.
      xpcLog().error(
          fmt::format("XPC: accept on {} failed: {}", serviceName_, std::strerror(errno)));
      auto timer =
          std::make_shared<asio::steady_timer>(queue_->context(), std::chrono::milliseconds(100));
      // The handler holds the timer, which would otherwise be destroyed on return and cancel its
      // wait. It also arms the next accept, so this path must not reach the armAccept() at the
      // end.
      timer->async_wait(
          [self = shared_from_this(), timer](const asio::error_code&) { self->armAccept(); });
      return;
    }
    // Owns the socket from here, so each continue below closes it.
    UniqueFd socket(fd);
    PeerIdentity peer = readPeerIdentity(socket.get());
    Delegate delegate;
    PeerResolver resolver;
    {
      // Copied so that both run without the lock: a delegate may then call setDelegate() or
      // invalidate() on this listener without a deadlock.
      std::lock_guard lock(mutex_);
      delegate = delegate_;
      resolver = resolver_;
    }
    if (resolver) {
      try {
        peer = resolver(socket.get(), std::move(peer));
      } catch (...) {
        // Without a resolved identity the limits would be applied to the wrong user, so the peer
        // is dropped and the loop goes on.
        xpcLog().error(
            fmt::format("XPC: {} could not name a peer; connection refused", serviceName_));
        continue;
      }
    }
    // Counted by the peer the connection will report, once the resolver has named it.
    if (auto why = refusal(peer.uid)) {
      logRefusal(peer.uid, *why);
      continue;
    }
    // A connection takes descriptors and a thread of its own: out of either, this caller is
    // refused, and the listener waits a little for some to be given back.
    std::shared_ptr<XPCConnection> connection;
    try {
      connection = XPCConnection::accepted(std::move(socket), peer);
    } catch (const std::exception& e) {
      logRefusal(peer.uid, fmt::format("cannot serve a connection now: {}", e.what()));
      auto timer =
          std::make_shared<asio::steady_timer>(queue_->context(), std::chrono::milliseconds(100));
      timer->async_wait(
          [self = shared_from_this(), timer](const asio::error_code&) { self->armAccept(); });
      return;
    }
    // Stays false when there is no delegate or it throws, so the connection is then ended just as
    // if it had been declined.
    bool keep = false;
    if (delegate) {
      try {
        keep = delegate(connection);
      } catch (const std::exception& e) {
        xpcLog().error(fmt::format("XPC: the delegate of {} threw: {}", serviceName_, e.what()));
      } catch (...) {
        xpcLog().error(fmt::format("XPC: the delegate of {} threw", serviceName_));
      }
    }
    if (keep) {
      // open_ holds weak references, for counting: it does not keep the connection alive.
      open_.push_back(connection);
      // Comes after the delegate has returned, so it can set up the connection before it is
      // started.
      connection->resume();
    } else {
      connection->invalidate();
    }
  }
  armAccept();
}

}  // namespace tarn::platform
