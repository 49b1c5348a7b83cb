#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>

namespace tarn::testing {

// Runs `body` to its end on a thread whose stack holds `stack_bytes`, so that a test shows that
// some work does not need a stack that grows with the size of its input.
inline void run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    std::abort();
  }
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const int created =
      pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (created != 0) std::abort();
  pthread_join(thread, nullptr);
}

}  // namespace tarn::testing
