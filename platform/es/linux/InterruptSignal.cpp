#include "es/linux/InterruptSignal.h"

#include <signal.h>

namespace tarn::platform {

int interruptSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace tarn::platform
