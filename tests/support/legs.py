# SPDX-License-Identifier: MIT
"""Whether a leg can run on this machine."""

import os

import pytest

IN_CI = os.environ.get("CI") == "true"


def need(condition, what):
    """A leg that needs what this machine lacks is skipped, loudly; under
    CI=true nothing may be skipped, so there it fails instead."""
    if condition:
        return
    if IN_CI:
        pytest.fail("CI=true, but this leg cannot run: " + what, pytrace=False)
    pytest.skip("LEG SKIPPED: " + what)
