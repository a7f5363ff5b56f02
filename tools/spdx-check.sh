#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every source file names its licence in its first line (after a
# "#!" line, where there is one):
#   // SPDX-License-Identifier: MIT    C and C++ sources, headers, the .rc file
#   # SPDX-License-Identifier: MIT     Python, shell, CMake, debian/rules
# With --fix it adds the line where it is missing, and can be run again after
# a merge. Texts, data, fixtures and the man page are not source files here:
# the man page's first line is roff's, test inputs must stay byte for byte,
# and debian/copyright already names the licence of every file.
#
#   tools/spdx-check.sh          lists the files without the line; exit 1 if any
#   tools/spdx-check.sh --fix    adds it to them
set -euo pipefail
cd "$(dirname "$0")/.."
identifier="SPDX-License-Identifier: MIT"
fix=0
[ "${1:-}" = "--fix" ] && fix=1

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_files() { git ls-files --cached --others --exclude-standard; }
else
  list_files() { find . -path ./.git -prune -o -path './build*' -prune -o -path ./dist -prune -o -type f -print | sed 's|^\./||'; }
fi

# The comment form of a source file, or nothing for a file that is not one.
comment_of() {
  local path=$1
  case $path in
    .ci/* | tests/fuzz/corpus/*) return ;;
    *.cpp | *.cc | *.c | *.h | *.h.in | *.rc) echo "//" ;;
    *.py | *.sh | *.bash | *.cmake | */CMakeLists.txt | CMakeLists.txt | debian/rules) echo "#" ;;
    *) [ "$(head -c 2 "$path")" = "#!" ] && echo "#" ;;
  esac
  return 0
}

missing=0
while IFS= read -r path; do
  [ -f "$path" ] || continue
  comment=$(comment_of "$path")
  [ -n "$comment" ] || continue
  line="$comment $identifier"
  first=$(head -n 1 "$path")
  if [ "${first:0:2}" = "#!" ]; then
    [ "$(sed -n 2p "$path")" = "$line" ] && continue
    at=1
  else
    [ "$first" = "$line" ] && continue
    at=0
  fi
  if [ "$fix" -eq 1 ]; then
    if [ "$at" -eq 1 ]; then
      sed -i "1a\\$line" "$path"
    else
      sed -i "1i\\$line" "$path"
    fi
    echo "spdx: added to $path"
  else
    echo "spdx: $path lacks \"$line\"" >&2
    missing=$((missing + 1))
  fi
done < <(list_files | sort)

if [ "$missing" -gt 0 ]; then
  echo "spdx: $missing source files lack the licence line (tools/spdx-check.sh --fix adds it)" >&2
  exit 1
fi
