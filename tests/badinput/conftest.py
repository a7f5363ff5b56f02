# SPDX-License-Identifier: MIT
import sys
from pathlib import Path

# The case table's harness runs the program and reads the disk; these cases
# reuse it.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cases"))

from harness import flagdir  # noqa: E402,F401  (the fixture)
