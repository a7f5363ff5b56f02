# SPDX-License-Identifier: MIT
"""The two ways the native build makes a change: with its worker threads,
which read and write ahead of the walk, and alone (FLAGDIR_THREADS=1), the
sequential walk. The write cases run under both:

    from support.threads import native_with_threads  # noqa: F401  (the fixture `native`)

"with-threads" is the program's default (one thread per core it may run on),
unless the run's environment names a count of more than one (the thread
sanitizer leg asks for 8); "one-thread" is FLAGDIR_THREADS=1 whatever the
environment says."""

import os

import pytest

THREAD_SETTINGS = ["with-threads", "one-thread"]


def _asked():
    value = os.environ.get("FLAGDIR_THREADS", "")
    return value if value.isdigit() and int(value) > 1 else None


def with_threads(env, setting):
    """`env` (a program's environment) made to run under `setting`. Skips
    the case for threads when the native build runs under user-mode
    emulation: qemu-user 7.2 hangs in the program's first thread start."""
    if setting != "one-thread" and os.environ.get("FLAGDIR_NATIVE_EMULATOR"):
        pytest.skip("UNDER EMULATION: qemu-user 7.2 hangs when the program starts a thread")
    env = {name: value for name, value in env.items() if name != "FLAGDIR_THREADS"}
    if setting == "one-thread":
        env["FLAGDIR_THREADS"] = "1"
    elif _asked():
        env["FLAGDIR_THREADS"] = _asked()
    return env


def parallel(setting):
    """Whether `setting` gives the program more than one thread here: the
    count asked for, else one per core this process (and so its child) may
    run on, as the program counts them."""
    if setting == "one-thread":
        return False
    return int(_asked() or len(os.sched_getaffinity(0))) > 1


@pytest.fixture(params=THREAD_SETTINGS, name="native")
def native_with_threads(request):
    """The native build under each setting in turn, the setting in `threads`."""
    from harness import NativeBuild  # the case table's, on its path
    build = NativeBuild()
    build.env = with_threads(build.env, request.param)
    build.threads = request.param
    yield build
    build.close()
