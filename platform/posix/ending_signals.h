// SPDX-License-Identifier: MIT
// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), caught
// while other threads may be changing entries ahead of the walk: a signal
// then only asks the run to end. No change starts after it, the changes
// under way are finished, the walk reports every change made, and then the
// run ends by the signal as it would have at once. Signals that came later
// change nothing: the first decides. A signal ignored when the run began
// stays ignored.
#pragma once

namespace platform {
namespace posix {

// Installs the catching, once; on the walk's thread, before any worker may
// change an entry.
void CatchEndingSignals();

// Whether a caught signal has asked the run to end. Any thread.
bool EndingSignalCaught();

// Ends the process by the caught signal, with its usual effect; returns
// when none was caught.
void EndByCaughtSignal();

}  // namespace posix
}  // namespace platform
