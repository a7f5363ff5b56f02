# SPDX-License-Identifier: MIT
"""The user that cases needing a second user run as.

A uid of the run's own, never a shared one such as nobody (65534): a case
that limits the processes of its user (RLIMIT_NPROC counts every process of
that uid on the machine) or reads what that user may reach would otherwise
depend on whatever else runs as it. tools/test.sh picks one per run
(FLAGDIR_TEST_UID) so that the C++ unit tests and the Python cases share it;
run on their own, the cases pick one for their process. The uid's group id
is the same number, and the number after it is free too: a second, unrelated
user or group."""

import os
import random


def _in_use(uid):
    for line in open("/etc/passwd", encoding="utf-8", errors="replace"):
        fields = line.split(":")
        if len(fields) > 3 and (fields[2] == str(uid) or fields[3] == str(uid)):
            return True
    for line in open("/etc/group", encoding="utf-8", errors="replace"):
        fields = line.split(":")
        if len(fields) > 2 and fields[2] == str(uid):
            return True
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat("/proc/" + pid).st_uid == uid:
                return True
        except OSError:
            pass
    return False


def pick_free_uid():
    """A uid (and the one after it) that no account, group or process uses."""
    while True:
        uid = random.randrange(1 << 28, 1 << 30, 2)
        if not _in_use(uid) and not _in_use(uid + 1):
            return uid


def other_uid():
    if "FLAGDIR_TEST_UID" not in os.environ:
        os.environ["FLAGDIR_TEST_UID"] = str(pick_free_uid())
    return int(os.environ["FLAGDIR_TEST_UID"])


if __name__ == "__main__":
    print(pick_free_uid())
else:
    OTHER_UID = other_uid()
    # A user and group that own nothing of the fixture and that the other user is not.
    UNRELATED_ID = OTHER_UID + 1
