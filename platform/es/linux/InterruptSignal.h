#pragma once

#include <pthread.h>

#include <atomic>
#include <utility>

namespace tarn::platform {

// The signal that interrupts a daemon thread blocked in a call (which then returns EINTR): its
// handler does nothing and is installed once, without SA_RESTART.
int interruptSignal();

// A daemon thread that another thread interrupts with interruptSignal() to end a wait (a
// receive, an open waiting for a FIFO's other end).
//
// A hand-over of a descriptor to a call is never interrupted: the kernel counts the call as
// answered from the start of the hand-over, and a hand-over cut short by a signal is given up
// while the call still returns, with 0 as its result and nothing installed (a `cat` of a FIFO
// then reads its standard input). The interrupter states its intent before it looks whether the
// thread hands over, and the thread looks for that intent after it says it hands over, so that
// one of the two always sees the other: the thread then holds the signal back for the
// hand-over, or the interrupter does not send it. An interrupt can thus be held back or come
// late: interrupters repeat it until the thread has left its wait.
class Interruptible {
 public:
  // On the thread itself, before anyone interrupts it: its hand-overs are shielded from then on.
  void enter() noexcept;

  // From another thread: interrupts the wait of `thread` (the one that entered this), unless it
  // hands a descriptor over.
  void interrupt(pthread_t thread) noexcept;

  // Runs `handOver` on the calling thread, shielded from interrupts if the thread entered one.
  template <class F>
  static auto shielded(F&& handOver) {
    Interruptible* self = current();
    const bool heldBack = self != nullptr && self->beginHandOver();
    auto result = std::forward<F>(handOver)();
    if (self != nullptr) self->endHandOver(heldBack);
    return result;
  }

 private:
  static Interruptible* current() noexcept;
  bool beginHandOver() noexcept;  // true when the signal is held back for it
  void endHandOver(bool heldBack) noexcept;

  std::atomic<bool> wanted_{false};  // an interrupt was asked for; never reset
  std::atomic<bool> handingOver_{false};
};

}  // namespace tarn::platform
