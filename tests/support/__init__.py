# SPDX-License-Identifier: MIT
"""Helpers that more than one group of tests needs."""
