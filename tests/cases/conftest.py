# SPDX-License-Identifier: MIT
from harness import flagdir, immutable, public_tmp  # noqa: F401  (fixtures)


def pytest_terminal_summary(terminalreporter):
    # A skipped leg must not pass unnoticed in a quiet run.
    skipped = [r for r in terminalreporter.stats.get("skipped", [])
               if "LEG SKIPPED" in str(r.longrepr)]
    if not skipped:
        return
    terminalreporter.write_sep("!", "%d case(s) skipped: this machine lacks something"
                               % len(skipped), yellow=True, bold=True)
    reasons = {}
    for report in skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reasons.setdefault(reason, 0)
        reasons[reason] += 1
    for reason, count in sorted(reasons.items()):
        terminalreporter.write_line("  %3d x %s" % (count, reason), yellow=True)
