#pragma once

// The program's main queue: one poll(2) loop on the main thread over the descriptors it
// watches, plus work that other threads post to it. Handlers run only inside `runOnce`, on the
// thread that calls it, one at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "xpc/FileHandle.h"

namespace tarn::cli {

class MainLoop {
 public:
  using Handler = std::function<void()>;
  using Token = std::uint64_t;

  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs `onReadable` whenever `fd` is readable (or hung up) while the watch is active. The
  // descriptor stays owned by the caller and must outlive the watch.
  Token watch(int fd, Handler onReadable);
  void unwatch(Token token);
  // Suspensions count: each suspend needs one resume before the handler runs again.
  void suspend(Token token);
  void resume(Token token);

  // Thread-safe: runs `work` on the loop's thread in a later slice.
  void post(Handler work);

  // One slice: waits at most `timeout` for a watched descriptor or posted work, runs every
  // handler that is ready and the work posted so far, and returns.
  void runOnce(std::chrono::milliseconds timeout);

 private:
  struct Watch {
    int fd;
    Handler handler;
    int suspensions = 0;
  };

  platform::UniqueFd wakeup_;       // eventfd: posted work
  std::map<Token, Watch> watches_;  // loop thread only
  Token nextToken_ = 1;
  std::mutex postedLock_;  // guards posted_
  std::deque<Handler> posted_;
};

}  // namespace tarn::cli
