// SPDX-License-Identifier: MIT
// The signals that end a run from a terminal or a service manager (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT), kept waiting while an entry is weaker than it
// was or its two places of read-only disagree: a run ended by one of them
// never leaves an entry so. The signal takes its usual effect the moment the
// entry is whole again.
#pragma once

#include <signal.h>

namespace platform {
namespace posix {

struct SignalHold {
  sigset_t previous;
  bool held;
};

// Blocks the four signals until ReleaseEndingSignals. A failure to block
// (which the system does not report for a valid set) leaves `held` false.
void HoldEndingSignals(SignalHold* hold);

// Puts back the signal mask of before the hold. A signal that came in
// meanwhile is delivered as this returns, with its usual effect: the process
// ends by it, unless it is caught, ignored, or was blocked before the hold.
void ReleaseEndingSignals(SignalHold* hold);

}  // namespace posix
}  // namespace platform
