// SPDX-License-Identifier: MIT
#include "platform/posix/ending_signals.h"

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace platform {
namespace posix {

namespace {

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> caughtSignal{0};
bool catching = false;
bool caughtHere[sizeof kEndingSignals / sizeof kEndingSignals[0]];

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets it");

void OnEndingSignal(int number) {
  int none = 0;
  caughtSignal.compare_exchange_strong(none, number);
}

}  // namespace

void CatchEndingSignals() {
  if (catching) return;
  catching = true;
  struct sigaction action = {};
  action.sa_handler = OnEndingSignal;
  // The walk's own system calls go on where the signal found them: a write
  // of the output that was cut would lose a line owed.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : kEndingSignals) sigaddset(&action.sa_mask, number);
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    struct sigaction before;
    if (sigaction(kEndingSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    caughtHere[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

namespace {

void StopCatching() {
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    if (caughtHere[i]) sigaction(kEndingSignals[i], &standard, nullptr);
    caughtHere[i] = false;
  }
}

}  // namespace

bool EndingSignalCaught() { return caughtSignal.load(std::memory_order_relaxed) != 0; }

void EndByCaughtSignal() {
  // From here on a signal has its usual effect at once: no change is under
  // way any more.
  StopCatching();
  int number = caughtSignal.load();
  if (number == 0) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  raise(number);
  // Blocked, it would wait until the unblock just below.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace posix
}  // namespace platform
