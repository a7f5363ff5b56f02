#!/bin/bash
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2154 # flagdir_* come from the kernel command line
# The kernel volume cases, run as root inside the test guest (see
# tools/legs/40-kernel-volumes.sh): the host's build against the guest
# kernel's own drivers, each volume checked with its own tool. Disks:
# vda vfat, vdb exFAT, vdc ext4 (served by smbd), vdd NTFS, vde ext4 (the
# write-race cases' temporary folders).
#
# Every volume starts with the tree of tree.txt, set up with the volume's
# own tool. Then one table of changes runs on each of them; after every row
# the whole tree is checked twice: FLAGDIR's listing against the expected
# state, and the volume's own tool (fatattr, smbclient allinfo, getfattr)
# against the same state, so a change that lands on the wrong entry, or is
# reported as done and did not stick, fails there. One line per case goes to
# /vmout/results: "ok ..." or "FAIL ..." followed by indented details.
set -uo pipefail
src=$flagdir_src
kernel=$flagdir_kernel
results=/vmout/results
work=/run/flagdir-vm
mkdir -p "$work"
# A copy that an ordinary user can run, wherever the checkout sits.
install -m 0755 "$flagdir_bin" "$work/flagdir"
flagdir=$work/flagdir
nobody=65534

declare -A error_text=(
  [5]="Access is denied."
  [19]="The media is write protected."
  [50]="The request is not supported."
)

# ------------------------------------------------------------- reporting --
passed=0 failed=0
store="" kind="" tool="" root="" nonowner_root=""
ok() {
  echo "ok $kernel $store: $*" >>"$results"
  passed=$((passed + 1))
}
# bad CASE DETAIL-FILE...: the details are indented under the FAIL line.
bad() {
  local name=$1
  shift
  {
    echo "FAIL $kernel $store: $name"
    cat "$@" 2>/dev/null | sed 's/^/    /'
  } >>"$results"
  failed=$((failed + 1))
  echo "FAIL $kernel $store: $name" >&2
}

# ------------------------------------------------------- the tree's state --
paths=()            # listing order
declare -A state=() # path -> column (A R S H d)
declare -A rel=()   # path -> its part after the test folder t ("" for t)
declare -A vfat_state=() # how the vfat volume was left, for the walk across

load_tree() {
  local path column
  paths=() state=()
  while read -r path column; do
    case $path in '#'* | '') continue ;; esac
    paths+=("$path")
    state[$path]=$column
    rel[$path]=/$path
    [ "$path" = . ] && rel[$path]=""
  done <"$src/tests/vm/tree.txt"
}

# Forks are slow in an emulated guest: the helpers below that run for every
# entry leave their answer in REPLY instead of printing it.
full() { # ROOT PATH
  REPLY=$1/t${rel[$2]}
}

is_dir() { [ "${state[$1]:4:1}" = d ]; }

# apply COLUMN CLAUSE...: the column after +X / -X clauses (other words,
# such as /S, are skipped).
apply() {
  local column=$1 clause letter i op pos
  shift
  for clause; do
    case $clause in [+-]*) ;; *) continue ;; esac
    op=${clause:0:1}
    for ((i = 1; i < ${#clause}; i++)); do
      letter=${clause:i:1}
      letter=${letter^^}
      case $letter in
        A) pos=0 ;; R) pos=1 ;; S) pos=2 ;; H) pos=3 ;; *) continue ;;
      esac
      if [ "$op" = + ]; then
        column=${column:0:pos}$letter${column:pos+1}
      else
        column=${column:0:pos}-${column:pos+1}
      fi
    done
  done
  REPLY=$column
}

# affected TARGET RECURSE: the entries a change of TARGET reaches, in reach.
affected() {
  local target=$1 recurse=$2 path
  reach=()
  for path in "${paths[@]}"; do
    if [ "$path" = "$target" ] || { [ "$recurse" = 1 ] &&
      { [ "$target" = . ] || [[ $path == "$target"/* ]]; }; }; then
      reach+=("$path")
    fi
  done
}

expected_listing() { # ROOT
  local path
  for path in "${paths[@]}"; do
    printf '%6s  %s\n' "${state[$path]}" "$1/t${rel[$path]}"
  done
}

# Column from an attribute word, for the entry's kind.
column_of_word() { # WORD PATH
  local word=$(($1)) column=""
  ((word & 0x20)) && column+=A || column+=-
  ((word & 0x01)) && column+=R || column+=-
  ((word & 0x04)) && column+=S || column+=-
  ((word & 0x02)) && column+=H || column+=-
  is_dir "$2" && column+=d || column+=-
  REPLY=$column
}

# Column from letters such as "rhsa" or "A  SH" (mattrib, fatattr, allinfo).
column_of_letters() { # LETTERS PATH
  local letters=${1^^} word=0
  [[ $letters == *A* ]] && word=$((word | 0x20))
  [[ $letters == *R* ]] && word=$((word | 0x01))
  [[ $letters == *S* ]] && word=$((word | 0x04))
  [[ $letters == *H* ]] && word=$((word | 0x02))
  column_of_word "$word" "$2"
}

# ------------------------------------------------------------- the checks --
# same FILE FILE: equal contents, trailing empty lines included (no cmp:
# every program started costs a fifth of a second in the emulated guest).
same() {
  local left=""
  IFS= read -r -d '' left <"$1"
  REPLY=""
  IFS= read -r -d '' REPLY <"$2"
  [ "$left" = "$REPLY" ]
}

# explain TITLE WANT GOT: the lines that differ, for the details.
explain() {
  echo "$1 (- expected, + got):"
  diff "$2" "$3" | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
}

# check NAME [WHY]: FLAGDIR's listing and the volume's own tool both show the
# expected state of the whole tree (only the tool on an unmounted image).
# WHY holds the faults the row already has.
check() {
  local name=$1 why=${2:-} path
  expected_listing "$root" >"$work/want"
  [ "$kind" = mattrib ] || "$flagdir" /S "$root/t" >"$work/got" 2>&1
  : >"$work/tool-want"
  for path in "${paths[@]}"; do echo "${state[$path]}  $path" >>"$work/tool-want"; done
  "${kind}_columns" >"$work/tool-got" 2>&1
  [ "$kind" = mattrib ] || same "$work/want" "$work/got" ||
    why+=$(explain "FLAGDIR /S lists" "$work/want" "$work/got")$'\n'
  if same "$work/tool-want" "$work/tool-got"; then
    [ -z "$why" ] && { ok "$name"; return; }
  else
    why+=$(explain "$tool shows" "$work/tool-want" "$work/tool-got")$'\n'
  fi
  printf '%s' "$why" >"$work/why"
  bad "$name" "$work/why"
  # Later rows are judged from what the volume really holds, so that one
  # fault is reported once and not again by every row after it.
  local column
  while read -r column path; do
    [ -n "${state[$path]+set}" ] && [[ $column =~ ^[A-][R-][S-][H-][d-]$ ]] && state[$path]=$column
  done <"$work/tool-got"
}

# change WHO ERROR TARGET ARGS...: one row of a change table. WHO is root,
# nonowner (a user the volume refuses) or peer (the volume's own tool makes
# the change); ERROR is the number FLAGDIR must report for every entry the
# change reaches, or - when it must succeed. FLAGDIR's output is compared
# line for line, then the whole tree is checked.
change() {
  local who=$1 error=$2 target=$3
  shift 3
  local recurse=0 arg path old new base=$root why=""
  for arg; do [ "${arg^^}" = /S ] && recurse=1; done
  [ "$who" = nonowner ] && base=$nonowner_root
  : >"$work/want"
  affected "$target" "$recurse"
  for path in "${reach[@]}"; do
    old=${state[$path]}
    apply "$old" "$@"
    new=$REPLY
    [ "$new" = "$old" ] && continue
    if [ "$error" = - ]; then
      state[$path]=$new
    else
      printf '%6s  %s - error 0x%08X: %s\n\n' "$new" "$base/t${rel[$path]}" "$error" \
        "${error_text[$error]}" >>"$work/want"
    fi
  done
  local name="$who $* ${target}"
  [ "$error" = - ] || name+=" -> $error"
  case $who in
    root) "$flagdir" "$@" "$root/t${rel[$target]}" >"$work/got" 2>&1 ;;
    nonowner) "${kind}_as_nonowner" "$@" "$nonowner_root/t${rel[$target]}" >"$work/got" 2>&1 ;;
    peer)
      "${kind}_set" "$target" "${state[$target]}" >"$work/got" 2>&1 ||
        { bad "$name: $tool could not make the change" "$work/got"; return; }
      : >"$work/got"
      ;;
  esac
  same "$work/want" "$work/got" || why=$(explain "FLAGDIR printed" "$work/want" "$work/got")$'\n'
  check "$name" "$why"
}

# Runs a table: one "WHO ERROR TARGET ARGS..." row a line, # for comments.
# ERROR may name what one store does instead: "-,exfat:50".
run_table() {
  local who error target args other
  while read -r who error target args; do
    case $who in '#'* | '') continue ;; esac
    [ "$who" = nonowner ] && [ -z "$nonowner_root" ] && continue
    for other in ${error//,/ }; do [[ $other == "$store":* ]] && error=${other#*:}; done
    error=${error%%,*}
    # shellcheck disable=SC2086 # the arguments are separate words
    change "$who" "$error" "$target" $args
  done
}

# The changes every volume goes through, from the tree of tree.txt. exFAT
# keeps no R on a directory (the driver drops it): FLAGDIR must say so.
changes() {
  cat <<'EOF'
# who     error target            args
root      -     a-plain.txt       +R
root      -     d-readonly.txt    -R
root      -     a-plain.txt       +H
root      -     b-hidden.txt      -H
root      -     a-plain.txt       +S
root      -     c-system.txt      -S
root      -     a-plain.txt       -A
root      -     c-system.txt      +A
root      -     e-all.txt         -R -S -H
root      -     e-all.txt         +RHS -A
root      -,exfat:50 f-dir        +R
root      -     f-dir             -R
root      -     f-dir             +H +S
root      -     f-dir             -S -H
root      -     f-dir             +A
root      -     f-dir             -A
root      -     g-hdir            -H
root      -     g-hdir            /S +H
root      -     g-hdir            /S -H -R -S
root      -     .                 /S +A
root      -     .                 /S -A
# what the volume's own tool changes, FLAGDIR lists
peer      -     a-plain.txt       +H
peer      -     f-dir             +S
peer      -     f-dir/inner.txt   +R
peer      -     f-dir/inner.txt   -H +S
# refused to a user who may not change the entries; nothing changes
nonowner  5     a-plain.txt       -H
nonowner  5     b-hidden.txt      +R
nonowner  5     f-dir             -S +H
nonowner  5     g-hdir            /S +A
EOF
}

# Refused on a read-only mount.
readonly_changes() {
  cat <<'EOF'
root      19    a-plain.txt       -H
root      19    f-dir             +R
root      19    .                 /S +H
EOF
}

# ------------------------------------------------------- vfat and exFAT --
fat_columns() {
  local path out args=()
  for path in "${paths[@]}"; do args+=("$root/t${rel[$path]}"); done
  # fatattr prints "rhsvda67" letters in the first eight columns.
  fatattr "${args[@]}" >"$work/fatattr" 2>&1 || { cat "$work/fatattr"; return; }
  local i=0
  while IFS= read -r out; do
    path=${paths[i]}
    out=${out:0:8}
    column_of_letters "${out//[dv67 ]/}" "$path"
    echo "$REPLY  $path"
    i=$((i + 1))
  done <"$work/fatattr"
}

fat_flags() { # COLUMN -> fatattr arguments for exactly these flags, in flags
  local column=$1
  flags=(-a -r -s -h)
  [ "${column:0:1}" = A ] && flags+=(+a)
  [ "${column:1:1}" = R ] && flags+=(+r)
  [ "${column:2:1}" = S ] && flags+=(+s)
  [ "${column:3:1}" = H ] && flags+=(+h)
}

fat_set() { # PATH COLUMN
  fat_flags "$2"
  fatattr "${flags[@]}" "$root/t${rel[$1]}"
}

fat_as_nonowner() {
  setpriv --reuid=$nobody --regid=$nobody --clear-groups -- "$flagdir" "$@"
}

# The image after the guest unmounted it, read with mtools.
mattrib_columns() {
  local path out args=()
  for path in "${paths[@]}"; do
    if [ "$path" = . ]; then args+=(::/t); else args+=("::/t/$path"); fi
  done
  mattrib -i "$device" "${args[@]}" >"$work/mattrib" 2>&1 || { cat "$work/mattrib"; return; }
  local i=0
  while IFS= read -r out; do
    path=${paths[i]}
    column_of_letters "${out%%::*}" "$path"
    echo "$REPLY  $path"
    i=$((i + 1))
  done <"$work/mattrib"
}

mount_fat() { mount -t "$fstype" $fat_options "$device" "$root"; }

# fat_volume FSTYPE DEVICE: the whole run on a vfat or exFAT volume.
fat_volume() {
  store=$1 kind=fat fstype=$1 device=$2 root=/mnt/$1 nonowner_root=/mnt/$1 tool=fatattr
  fat_options=""
  [ "$fstype" = vfat ] && fat_options="-o codepage=437,iocharset=utf8"
  mkdir -p "$root"
  load_tree
  mount_fat || { echo "mount -t $fstype $device failed" >"$work/why"; bad mount "$work/why"; return; }
  if [ "$fstype" = exfat ]; then
    # The host has no tool for exFAT flags: the tree is made here, without
    # R on directories, which exFAT does not keep.
    local path
    for path in "${paths[@]}"; do
      is_dir "$path" && state[$path]=${state[$path]:0:1}-${state[$path]:2}
    done
    for path in "${paths[@]}"; do
      full "$root" "$path"
      if is_dir "$path"; then mkdir -p "$REPLY"; else : >"$REPLY"; fi
    done
    for path in "${paths[@]}"; do fat_set "$path" "${state[$path]}"; done
    umount "$root" && mount_fat
  fi
  check "lists the tree"
  run_table < <(changes)
  umount "$root" && mount_fat
  check "after a remount"
  mount -o remount,ro "$root"
  run_table < <(readonly_changes)
  umount "$root"
  if [ "$fstype" = vfat ]; then
    kind=mattrib tool="mattrib -i"
    check "the image, unmounted"
    kind=fat tool=fatattr
  fi
  mount_fat && check "after the read-only remount" || return
  # The root folder has no directory entry to hold flags.
  expect_output "+H on the volume's root -> 50" \
    "$(printf ' ---Hd  %s - error 0x00000032: %s' "$root" "${error_text[50]}")" "$flagdir" +H "$root"
  umount "$root"
  if [ "$fstype" = vfat ]; then
    # A quiet mount answers a refused change of R with success and keeps
    # nothing: FLAGDIR must read the word back and report it.
    fat_options+=" -o quiet"
    mount_fat && run_table <<'EOF'
nonowner  5     a-plain.txt       +R
nonowner  5     d-readonly.txt    -R
EOF
    umount "$root"
    for path in "${paths[@]}"; do vfat_state[$path]=${state[$path]}; done
  fi
}

# expect_output NAME TEXT COMMAND...: COMMAND prints TEXT and then an
# empty line, exactly.
expect_output() {
  local name=$1 text=$2
  shift 2
  printf '%s\n\n' "$text" >"$work/want"
  "$@" >"$work/got" 2>&1
  if same "$work/want" "$work/got"; then
    ok "$name"
  else
    explain "FLAGDIR printed" "$work/want" "$work/got" >"$work/why"
    bad "$name" "$work/why"
  fi
}

# ---------------------------------------------- exFAT without the ioctls --
# Before Linux 6.7 nothing reaches exFAT's H, S and A: a change of them is
# refused whole (50), R goes through the mode. The mode is the only reader.
exfat_mode_columns() {
  local path mode args=() i=0
  for path in "${paths[@]}"; do args+=("$root/t${rel[$path]}"); done
  stat -c '0%a' "${args[@]}" >"$work/modes" 2>&1 || { cat "$work/modes"; return; }
  while read -r mode; do
    path=${paths[i]}
    i=$((i + 1))
    if is_dir "$path"; then
      echo "----d  $path"
    elif (((mode & 0222) == 0)); then
      echo "AR---  $path"
    else
      echo "A----  $path"
    fi
  done <"$work/modes"
}

exfat_without_ioctls() {
  store=exfat kind=exfat_mode fstype=exfat device=/dev/vdb root=/mnt/exfat nonowner_root=""
  tool="the mode" fat_options=""
  mkdir -p "$root"
  mount_fat || { echo "mount -t exfat failed" >"$work/why"; bad mount "$work/why"; return; }
  local path
  load_tree
  for path in "${paths[@]}"; do
    if is_dir "$path"; then
      mkdir -p "$root/t${rel[$path]}"
      state[$path]=----d
    else
      : >"$root/t${rel[$path]}"
      state[$path]=A----
      [ "$path" = d-readonly.txt ] && chmod a-w "$root/t${rel[$path]}" && state[$path]=AR---
    fi
  done
  check "lists the tree"
  run_table <<'EOF'
root      50    a-plain.txt       +H
root      50    a-plain.txt       -A
root      50    f-dir             +S
root      50    a-plain.txt       +R +H
root      50    d-readonly.txt    -R -A
root      -     a-plain.txt       +R
root      -     a-plain.txt       -R
EOF
  umount "$root" && mount_fat
  check "after a remount"
  umount "$root"
}

# --------------------------------------------------------------- SMB ----
smb_conf=$work/smb/smb.conf
smb() { smbclient -s "$smb_conf" //127.0.0.1/share -U root%flagdir -m SMB3 "$@"; }

start_smbd() {
  mkdir -p /srv/smb "$work/smb"/{private,lock,state,cache,pid,ncalrpc}
  mount -t ext4 /dev/vdc /srv/smb && mkdir -p /srv/smb/share || return 1
  ip link set lo up
  cat >"$smb_conf" <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  private dir = $work/smb/private
  lock directory = $work/smb/lock
  state directory = $work/smb/state
  cache directory = $work/smb/cache
  pid directory = $work/smb/pid
  ncalrpc dir = $work/smb/ncalrpc
  log file = $work/smb/log.%m
  passdb backend = tdbsam
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = yes
  map archive = no
  map hidden = no
  map system = no
  map readonly = no
  # SMB1 only for the one case of a mount that reads no word at all.
  server min protocol = NT1
[share]
  path = /srv/smb/share
  read only = no
  read list = reader
EOF
  id reader >/dev/null 2>&1 || useradd -M reader
  printf 'flagdir\nflagdir\n' | smbpasswd -c "$smb_conf" -s -a root >/dev/null
  printf 'flagdir\nflagdir\n' | smbpasswd -c "$smb_conf" -s -a reader >/dev/null
  smbd -s "$smb_conf" -D || return 1
  # smbd forks into the background before it listens; wait for the answer.
  local i
  for i in $(seq 100); do
    smb -c ls >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# One smbclient session serves every query: starting smbclient costs
# seconds in the emulated guest. Commands go in on its standard input (read
# unbuffered, or it waits for more), pwd after them marks where their
# answer ends.
smb_session() {
  coproc SMBCLIENT { exec stdbuf -i0 -oL -eL smbclient -s "$smb_conf" //127.0.0.1/share -U root%flagdir -m SMB3 2>&1; }
}

# smb_run COMMAND...: prints what smbclient answers to the commands.
smb_run() {
  local line
  printf '%s\n' "$@" pwd >&"${SMBCLIENT[1]}"
  while IFS= read -r -t 120 line <&"${SMBCLIENT[0]}"; do
    [[ $line == *"Current directory is"* ]] && return 0
    echo "${line##*smb: \\> }"
  done
  echo "smbclient stopped answering"
  return 1
}

cifs_columns() {
  local path commands=() out i=0
  for path in "${paths[@]}"; do commands+=("allinfo \"t${rel[$path]}\""); done
  smb_run "${commands[@]}" >"$work/allinfo"
  while IFS= read -r out; do
    case $out in
      attributes:*)
        out=${out##*(}
        path=${paths[i]}
        i=$((i + 1))
        column_of_word "0x${out%)}" "$path"
        echo "$REPLY  $path"
        ;;
      *NT_STATUS* | "smbclient stopped"*) echo "$out" ;;
    esac
  done <"$work/allinfo"
}

# setmode_commands PATH COLUMN: adds to commands what gives the entry
# exactly these flags (a single "-rsha+h" is not taken as both).
setmode_commands() {
  local column=$2 set=""
  [ "${column:0:1}" = A ] && set+=a
  [ "${column:1:1}" = R ] && set+=r
  [ "${column:2:1}" = S ] && set+=s
  [ "${column:3:1}" = H ] && set+=h
  commands+=("setmode \"t${rel[$1]}\" -rsha")
  [ -n "$set" ] && commands+=("setmode \"t${rel[$1]}\" +$set")
}

# smb_commands COMMAND...: runs them, quietly unless one of them fails.
smb_commands() {
  local out
  out=$(smb_run "$@")
  [[ $out != *NT_STATUS* && $out != "smbclient stopped"* ]] || { echo "$out"; return 1; }
}

cifs_set() { # PATH COLUMN
  local commands=()
  setmode_commands "$1" "$2"
  smb_commands "${commands[@]}"
}

# The reader's mount: Samba refuses every change there.
cifs_as_nonowner() { "$flagdir" "$@"; }

mount_cifs() { # MOUNTPOINT USER
  mkdir -p "$1"
  # actimeo=0: every read asks the server, so what smbclient just changed
  # is what the next read sees, without waiting out the client's cache.
  mount -t cifs //127.0.0.1/share "$1" -o "username=$2,password=flagdir,vers=3.0,actimeo=0"
}

smb_share() {
  store=cifs kind=cifs root=/mnt/cifs nonowner_root=/mnt/cifs-reader tool="smbclient allinfo"
  start_smbd || { cat "$work"/smb/log.* >"$work/why" 2>/dev/null; bad "smbd did not start" "$work/why"; return; }
  load_tree
  local path
  for path in "${paths[@]}"; do
    if is_dir "$path"; then mkdir -p "/srv/smb/share/t${rel[$path]}"; else : >"/srv/smb/share/t${rel[$path]}"; fi
  done
  smb_session
  local commands=()
  for path in "${paths[@]}"; do setmode_commands "$path" "${state[$path]}"; done
  smb_commands "${commands[@]}" >"$work/why" || { bad "smbclient setmode" "$work/why"; return; }
  mount_cifs "$root" root && mount_cifs "$nonowner_root" reader ||
    { echo "mount -t cifs failed" >"$work/why"; bad mount "$work/why"; return; }
  check "lists the tree"
  run_table < <(changes)
  umount "$root" && mount_cifs "$root" root
  check "after a remount"
  unknown_word
  umount "$root" "$nonowner_root"
  walk_across
  echo quit >&"${SMBCLIENT[1]}"
  wait "$SMBCLIENT_PID"
}

# SMB1 with unix extensions answers 0 for the word: nothing is known, so a
# change is refused whole (50) and the server keeps what it has.
unknown_word() {
  local old=/mnt/cifs-smb1 entry listed column clause=+H
  mkdir -p "$old"
  mount -t cifs //127.0.0.1/share "$old" -o username=root,password=flagdir,vers=1.0,actimeo=0 ||
    { echo "mount -t cifs -o vers=1.0 failed" >"$work/why"; bad "SMB1 mount" "$work/why"; return; }
  entry=$old/t/b-hidden.txt
  listed=$("$flagdir" "$entry")
  column=${listed:1:5}
  [ "${column:3:1}" = H ] && clause=-H
  apply "$column" "$clause"
  expect_output "SMB1, word unknown: $clause b-hidden.txt -> 50" \
    "$(printf '%6s  %s - error 0x00000032: %s' "$REPLY" "$entry" "${error_text[50]}")" \
    "$flagdir" "$clause" "$entry"
  umount "$old"
  check "SMB1, word unknown: the server keeps its flags"
}

# One walk from ext4 into the vfat volume and the share, mounted side by
# side below it: each directory must be read and changed through its own
# store. The ext4 folders have no flags and the volume roots no A, so /S -A
# over the whole walk changes exactly the vfat and cifs entries that had A.
walk_across() {
  local walk=/srv/smb/walk path
  [ ${#vfat_state[@]} -gt 0 ] || return
  mkdir -p "$walk/a-stick" "$walk/b-share"
  mount -t vfat -o codepage=437,iocharset=utf8 /dev/vda "$walk/a-stick" && mount_cifs "$walk/b-share" root ||
    { echo "mount failed" >"$work/why"; bad "walk across mounts" "$work/why"; return; }
  {
    printf '%6s  %s\n' ----d "$walk" ----d "$walk/a-stick" ----d "$walk/b-share"
    for path in "${paths[@]}"; do printf '%6s  %s\n' "${vfat_state[$path]}" "$walk/a-stick/t${rel[$path]}"; done
    expected_listing "$walk/b-share"
  } >"$work/want"
  "$flagdir" /S "$walk" >"$work/got" 2>&1
  if same "$work/want" "$work/got"; then
    ok "a walk from ext4 into vfat and cifs lists each through its own store"
  else
    explain "FLAGDIR /S lists" "$work/want" "$work/got" >"$work/why"
    bad "a walk from ext4 into vfat and cifs lists each through its own store" "$work/why"
  fi
  "$flagdir" /S -A "$walk" >"$work/got" 2>&1
  : >"$work/want"
  rm -f "$work/why"
  same "$work/want" "$work/got" || explain "FLAGDIR printed" "$work/want" "$work/got" >"$work/why"
  for path in "${paths[@]}"; do
    apply "${state[$path]}" -A
    state[$path]=$REPLY
  done
  root=$walk/b-share
  check "/S -A across the mounts: the share" "$(cat "$work/why" 2>/dev/null)"
  # The vfat side, through the same checks with the vfat state.
  local -A share_state=()
  for path in "${paths[@]}"; do
    share_state[$path]=${state[$path]}
    apply "${vfat_state[$path]}" -A
    state[$path]=$REPLY
  done
  store=vfat kind=fat tool=fatattr root=$walk/a-stick
  check "/S -A across the mounts: the stick"
  store=cifs kind=cifs tool="smbclient allinfo" root=/mnt/cifs
  for path in "${paths[@]}"; do state[$path]=${share_state[$path]}; done
  umount "$walk/a-stick" "$walk/b-share"
}

# ---------------------------------------------------------------- ntfs3 --
ntfs_word() {
  local out
  out=$(getfattr --absolute-names -e hex -n system.ntfs_attrib_be "$1" 2>&1) || { echo "$out"; return 1; }
  out=${out##*system.ntfs_attrib_be=}
  echo "${out%%[!0-9a-fx]*}"
}

ntfs3_columns() {
  local path out args=() i=0
  for path in "${paths[@]}"; do args+=("$root/t${rel[$path]}"); done
  getfattr --absolute-names -e hex -n system.ntfs_attrib_be "${args[@]}" >"$work/getfattr" 2>&1 ||
    { cat "$work/getfattr"; return; }
  while IFS= read -r out; do
    case $out in
      system.ntfs_attrib_be=*)
        path=${paths[i]}
        i=$((i + 1))
        column_of_word "${out#*=}" "$path"
        echo "$REPLY  $path"
        ;;
    esac
  done <"$work/getfattr"
}

ntfs3_set() { # PATH COLUMN: keeps every bit that is not R, H, S or A
  local file word bits=0 column=$2
  file=$root/t${rel[$1]}
  word=$(ntfs_word "$file") || return 1
  [ "${column:0:1}" = A ] && bits=$((bits | 0x20))
  [ "${column:1:1}" = R ] && bits=$((bits | 0x01))
  [ "${column:2:1}" = S ] && bits=$((bits | 0x04))
  [ "${column:3:1}" = H ] && bits=$((bits | 0x02))
  setfattr -n system.ntfs_attrib_be -v "$(printf '0x%08x' $(((word & ~0x27) | bits)))" "$file"
}

ntfs3_volume() {
  store=ntfs3 kind=ntfs3 root=/mnt/ntfs3 nonowner_root="" tool="getfattr system.ntfs_attrib_be"
  device=/dev/vdd
  mkdir -p "$root"
  mount -t ntfs3 "$device" "$root" || { echo "mount -t ntfs3 failed" >"$work/why"; bad mount "$work/why"; return; }
  load_tree
  local path
  for path in "${paths[@]}"; do
    full "$root" "$path"
      if is_dir "$path"; then mkdir -p "$REPLY"; else : >"$REPLY"; fi
  done
  for path in "${paths[@]}"; do ntfs3_set "$path" "${state[$path]}"; done
  umount "$root" && mount -t ntfs3 "$device" "$root"
  check "lists the tree"
  run_table < <(changes)
  umount "$root" && mount -t ntfs3 "$device" "$root"
  check "after a remount"
  mount -o remount,ro "$root"
  run_table < <(readonly_changes)
  umount "$root" && mount -t ntfs3 "$device" "$root" && check "after the read-only remount" &&
    special_files
  umount "$root"
}

# FIFOs and device nodes are kept as system files with special contents; a
# new word would break them. A whole-tree change refuses them (50) and
# changes the rest.
special_files() {
  local dir=$root/specials entry listed word before after
  local name="/S +H +S +R over a FIFO, a device node and a file"
  mkdir "$dir" && mkfifo "$dir/fifo" && mknod "$dir/dev" c 1 3 && : >"$dir/plain.txt" ||
    { echo "mkfifo/mknod failed" >"$work/why"; bad "$name" "$work/why"; return; }
  : >"$work/want"
  for entry in dev fifo; do
    listed=$("$flagdir" "$dir/$entry")
    apply "${listed:1:5}" +H +S +R
    printf '%6s  %s - error 0x00000032: %s\n\n' "$REPLY" "$dir/$entry" "${error_text[50]}" >>"$work/want"
  done
  before=$(stat -c '%F' "$dir/dev" "$dir/fifo"; getfattr --absolute-names -e hex -n system.ntfs_attrib_be "$dir/dev" "$dir/fifo" 2>&1)
  "$flagdir" /S +H +S +R "$dir" >"$work/got" 2>&1
  after=$(stat -c '%F' "$dir/dev" "$dir/fifo"; getfattr --absolute-names -e hex -n system.ntfs_attrib_be "$dir/dev" "$dir/fifo" 2>&1)
  rm -f "$work/why"
  same "$work/want" "$work/got" || explain "FLAGDIR printed" "$work/want" "$work/got" >"$work/why"
  [ "$before" = "$after" ] || printf 'the special files changed:\n%s\n---\n%s\n' "$before" "$after" >>"$work/why"
  word=$(ntfs_word "$dir/plain.txt")
  (((word & 0x07) == 0x07)) || echo "plain.txt was not changed: $word" >>"$work/why"
  if [ -f "$work/why" ]; then bad "$name" "$work/why"; else ok "$name"; fi
}

# ---------------------------------------------------------- write races --
# The write-race cases of tests/cases on real kernels without the calls
# that bind a write to a descriptor without /proc: 6.1 has neither
# fchmodat2 (6.6) nor the *xattrat calls (6.13), 6.12 only the first. The
# program goes by /proc/self/fd there; the cases' systems "as-is" and
# "no-proc" are that kernel with /proc and without it (the others add a
# filter that refuses the missing calls once more). Their temporary folders
# are on an ext4 disk (vde), since tmpfs has no user xattrs before 6.6; it
# is mounted beside /tmp rather than over it, where the checkout may be. One
# line per case, a skipped one a failure: here nothing may be missing.
write_races() {
  store="write races"
  local scratch=$work/races-tmp
  mkdir -p "$scratch"
  mount -t ext4 /dev/vde "$scratch" && chmod 1777 "$scratch" ||
    { echo "mount -t ext4 /dev/vde $scratch failed" >"$work/why"; bad mount "$work/why"; return; }
  (cd "$src" && TMPDIR=$scratch FLAGDIR_NATIVE=$flagdir PYTHONDONTWRITEBYTECODE=1 python3 -m pytest -q \
    -p no:cacheprovider --junitxml="$work/races.xml" tests/cases/test_write_races.py) \
    >"$work/races.log" 2>&1
  local verdict name details
  while IFS=$'\t' read -r verdict name details; do
    if [ "$verdict" = ok ]; then ok "$name"; else bad "$name" "$details"; fi
  done < <(python3 - "$work/races.xml" "$work/races-" <<'EOF_PY'
import sys
import xml.etree.ElementTree as tree

cases = tree.parse(sys.argv[1]).getroot().iter("testcase")
for number, case in enumerate(cases):
    name = "%s::%s" % (case.get("classname").rsplit(".", 1)[-1], case.get("name"))
    faults = [child for child in case if child.tag in ("failure", "error", "skipped")]
    if not faults:
        print("ok\t%s" % name)
        continue
    details = "%s%d" % (sys.argv[2], number)
    with open(details, "w") as out:
        for fault in faults:
            out.write("%s: %s\n%s\n" % (fault.tag, fault.get("message", ""), fault.text or ""))
    print("FAIL\t%s\t%s" % (name, details))
EOF_PY
  )
  [ -s "$work/races.xml" ] || bad "pytest wrote no results" "$work/races.log"
  umount "$scratch"
}

# ----------------------------------------------------------------- the run --
echo "guest: kernel $(uname -r), tests for $kernel"
start=$SECONDS
timed() {
  local began=$SECONDS
  "$@"
  echo "guest: $store took $((SECONDS - began))s"
}
timed fat_volume vfat /dev/vda
case $kernel in
  6.1) timed exfat_without_ioctls ;;
  *) timed fat_volume exfat /dev/vdb ;;
esac
timed smb_share
[ "$kernel" = 6.1 ] || timed ntfs3_volume
timed write_races
echo "guest: $passed passed, $failed failed in $((SECONDS - start))s"
echo "done" >>"$results"
