# SPDX-License-Identifier: MIT
"""The root of the Python tests. pytest puts this directory on the import
path for every test below it, so shared helpers live in the package
`support` (tests/support/) and are imported as `from support.X import Y`."""
