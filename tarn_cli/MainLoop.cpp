/*
 * Drives handlers from one `poll` call per slice. The eventfd sits in slot 0 of the poll set and
 * the active watches follow; `post` queues work under a mutex and then writes the eventfd, which
 * ends a wait in progress. A slice runs the ready watch handlers first, then the posted work.
 */
#include "MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace tarn::cli {

MainLoop::MainLoop() : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wakeup_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainLoop::Token MainLoop::watch(int fd, Handler onReadable) {
  // Tokens are not reused, so one kept after `unwatch` cannot reach a later watch that got the
  // same descriptor number.
  const Token token = nextToken_++;
  watches_.emplace(token, Watch{fd, std::move(onReadable)});
  return token;
}

void MainLoop::unwatch(Token token) { watches_.erase(token); }

void MainLoop::suspend(Token token) {
  if (auto it = watches_.find(token); it != watches_.end()) ++it->second.suspensions;
}

void MainLoop::resume(Token token) {
  if (auto it = watches_.find(token); it != watches_.end() && it->second.suspensions > 0) {
    --it->second.suspensions;
  }
}

void MainLoop::post(Handler work) {
  {
    std::lock_guard guard(postedLock_);
    posted_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void MainLoop::runOnce(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  std::vector<Token> tokens;
  fds.push_back({wakeup_.get(), POLLIN, 0});
  for (const auto& [token, w] : watches_) {
    if (w.suspensions > 0) continue;
    fds.push_back({w.fd, POLLIN, 0});
    // `tokens[i - 1]` belongs to `fds[i]`, as slot 0 has no token.
    tokens.push_back(token);
  }
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready < 0) return;  // EINTR: the caller's loop comes back

  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // A handler may have removed or suspended another watch in the meantime.
    auto it = watches_.find(tokens[i - 1]);
    if (it == watches_.end() || it->second.suspensions > 0) continue;
    Handler handler = it->second.handler;  // the handler may unwatch itself
    handler();
  }
  if (fds[0].revents != 0) {
    // Drained before the queue is taken: a `post` that comes in between leaves the eventfd
    // readable, at worst waking the next slice for nothing. One read clears the counter, so three
    // earlier posts cost one wakeup.
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wakeup_.get(), &count, sizeof count);
  }
  // Swapping keeps the lock free while the work runs, so it may call `post`; what it adds waits
  // for the next slice.
  std::deque<Handler> work;
  {
    std::lock_guard guard(postedLock_);
    work.swap(posted_);
  }
  for (auto& item : work) item();
}

}  // namespace tarn::cli
