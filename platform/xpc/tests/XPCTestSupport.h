#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarn::platform::testing {

// A value that another thread delivers once; waits are bounded so a broken test fails, not hangs.
// The state is shared: a handler still finishing `set` may outlive the waiting test.
template <typename T>
class Awaited {
 public:
  void set(T value) const {
    auto state = state_;
    std::lock_guard lock(state->mutex);
    if (!state->value) state->value = std::move(value);
    state->ready.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    state->ready.wait_for(lock, limit, [&] { return state->value.has_value(); });
    return state->value;
  }
  bool isSet() const {
    auto state = state_;
    std::lock_guard lock(state->mutex);
    return state->value.has_value();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A fresh TARN_RUNTIME_DIR for the sockets of one test.
class RuntimeDirectory {
 public:
  RuntimeDirectory() {
    char pattern[] = "/tmp/tarn-xpc-XXXXXX";
    path_ = ::mkdtemp(pattern);
    const char* old = std::getenv("TARN_RUNTIME_DIR");
    if (old) previous_ = old;
    ::setenv("TARN_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDirectory() {
    if (previous_) {
      ::setenv("TARN_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TARN_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace tarn::platform::testing
