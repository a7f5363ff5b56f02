// SPDX-License-Identifier: MIT
// The ending signals wait while held and take their usual course the moment
// the hold ends; a hold inside a hold ends with the outer one.
#include "platform/posix/signal_guard.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

volatile sig_atomic_t arrived = 0;

void Count(int) { arrived = arrived + 1; }

class SignalGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arrived = 0;
    struct sigaction action = {};
    action.sa_handler = Count;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, &saved[Index(sig)]);
  }
  void TearDown() override {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &saved[Index(sig)], nullptr);
  }
  static int Index(int sig) {
    return sig == SIGINT ? 0 : sig == SIGTERM ? 1 : sig == SIGHUP ? 2 : 3;
  }
  struct sigaction saved[4];
};

TEST_F(SignalGuardTest, EachEndingSignalWaitsForTheRelease) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    arrived = 0;
    platform::posix::SignalHold hold;
    platform::posix::HoldEndingSignals(&hold);
    raise(sig);
    EXPECT_EQ(arrived, 0) << sig;
    platform::posix::ReleaseEndingSignals(&hold);
    EXPECT_EQ(arrived, 1) << sig;
  }
}

TEST_F(SignalGuardTest, InnerHoldEndsWithTheOuterOne) {
  platform::posix::SignalHold outer, inner;
  platform::posix::HoldEndingSignals(&outer);
  platform::posix::HoldEndingSignals(&inner);
  raise(SIGTERM);
  platform::posix::ReleaseEndingSignals(&inner);
  EXPECT_EQ(arrived, 0);
  platform::posix::ReleaseEndingSignals(&outer);
  EXPECT_EQ(arrived, 1);
  // Nothing stays blocked once the outer hold ends.
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
}

}  // namespace
