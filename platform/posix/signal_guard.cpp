// SPDX-License-Identifier: MIT
#include "platform/posix/signal_guard.h"

#include <cerrno>

namespace platform {
namespace posix {

void HoldEndingSignals(SignalHold* hold) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGQUIT);
  int savedErrno = errno;
  hold->held = sigprocmask(SIG_BLOCK, &ending, &hold->previous) == 0;
  errno = savedErrno;
}

void ReleaseEndingSignals(SignalHold* hold) {
  if (!hold->held) return;
  hold->held = false;
  // The caller may still be reporting the failure of the sequence it held
  // the signals for.
  int savedErrno = errno;
  sigprocmask(SIG_SETMASK, &hold->previous, nullptr);
  errno = savedErrno;
}

}  // namespace posix
}  // namespace platform
