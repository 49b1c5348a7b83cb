/*
 * Tracks which Interruptible each thread has entered, and lets two atomic flags and the thread's
 * signal mask settle whether an interrupt is sent, left pending or skipped.
 */
#include "es/linux/InterruptSignal.h"

#include <signal.h>

namespace tarn::platform {
namespace {

thread_local Interruptible* tCurrent = nullptr;

void holdInterrupts(bool hold) noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, interruptSignal());
  pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int interruptSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 3;
    struct sigaction sa {};
    // An empty handler rather than SIG_IGN, since an ignored signal would not make a blocked call
    // return.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

void Interruptible::enter() noexcept { tCurrent = this; }

Interruptible* Interruptible::current() noexcept { return tCurrent; }

void Interruptible::interrupt(pthread_t thread) noexcept {
  wanted_.store(true);
  if (!handingOver_.load()) pthread_kill(thread, interruptSignal());
}

bool Interruptible::beginHandOver() noexcept {
  // Sequentially consistent, like the load after it: with weaker ordering both threads could miss
  // the other's flag.
  handingOver_.store(true);
  if (!wanted_.load()) return false;
  holdInterrupts(true);
  return true;
}

void Interruptible::endHandOver(bool heldBack) noexcept {
  // A signal left pending is delivered here, outside the wait, so it ends none.
  if (heldBack) holdInterrupts(false);
  handingOver_.store(false);
}

}  // namespace tarn::platform
