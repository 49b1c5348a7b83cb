/*
 * Translates signals with a single switch over the system's signal names, so the case values
 * follow the architecture's own numbering.
 */
#include "es/linux/SignalNumbers.h"

#include <csignal>

namespace tarn::platform {

int toPolicySignal(int linuxSignal) noexcept {
  switch (linuxSignal) {
    case SIGHUP:
      return 1;
    case SIGINT:
      return 2;
    case SIGQUIT:
      return 3;
    case SIGILL:
      return 4;
    case SIGTRAP:
      return 5;
    case SIGABRT:
      return 6;
    case SIGFPE:
      return 8;
    case SIGKILL:
      return 9;
    // On x86 and Arm SIGBUS is 7 and SIGUSR1 is 10, so a number passed on untranslated would name
    // another signal.
    case SIGBUS:
      return 10;
    case SIGSEGV:
      return 11;
    case SIGSYS:
      return 12;
    case SIGPIPE:
      return 13;
    case SIGALRM:
      return 14;
    case SIGTERM:
      return 15;
    case SIGURG:
      return 16;
    case SIGSTOP:
      return 17;
    case SIGTSTP:
      return 18;
    case SIGCONT:
      return 19;
    case SIGCHLD:
      return 20;
    case SIGTTIN:
      return 21;
    case SIGTTOU:
      return 22;
    case SIGIO:
      return 23;
    case SIGXCPU:
      return 24;
    case SIGXFSZ:
      return 25;
    case SIGVTALRM:
      return 26;
    case SIGPROF:
      return 27;
    case SIGWINCH:
      return 28;
    case SIGUSR1:
      return 30;
    case SIGUSR2:
      return 31;
    default:
      // SIGPWR, 30 on x86, becomes 130, as 30 already stands for SIGUSR1; 0 becomes 100.
      return linuxSignal + 100;
  }
}

}  // namespace tarn::platform
