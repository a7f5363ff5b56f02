#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rename-race leg: tools/rename_race.py against the native build, on this
# system as it is, without the newer descriptor calls (ENOSYS, as on a 6.1
# kernel), and as it looks without /proc, with and without those calls
# (ENOSYS, or EPERM as under an older container filter). Each for
# FLAGDIR_RACE_SECONDS (default 12).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FLAGDIR_RACE_SECONDS:-12}
if [ "$(id -u)" -ne 0 ]; then
  echo "rename-race: NOT RUN: needs root (the race is between root and another user)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi
for system in as-is enosys no-proc no-proc-enosys no-proc-eperm; do
  echo "rename-race: $system, ${seconds}s"
  /usr/bin/python3 tools/rename_race.py --system="$system" build/flagdir "$seconds"
done
