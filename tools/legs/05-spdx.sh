#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence (tools/spdx-check.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/spdx-check.sh
echo "spdx: every source file names its licence"
