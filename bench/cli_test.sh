#!/usr/bin/env bash
# The benchmarks' command lines and ways out: --help prints the usage and
# exits 0; a bad argument is refused with exit status 2 before anything is
# made; a broker that cannot start ends the run with a message and nothing
# left behind; and a stop by SIGINT, SIGTERM or SIGHUP, early (while the
# benchmark starts) or late (mid-run), ends every benchmark that starts
# helpers, and every mode of net_bounds_bench, with 128 + the signal,
# nothing said on standard error, no process of the case left and nothing
# in its temp or socket folder. Each case gets a fresh, empty TMPDIR and
# XDG_RUNTIME_DIR; the stops run several at a time, each benchmark in a
# process group of its own.
# Usage: cli_test.sh <folder of the benchmark programs> [--no-interrupt]
# (--no-interrupt skips the stops, for builds whose helpers cannot start in
# a forked child, as under ThreadSanitizer).
set -uo pipefail
bin=$1
interrupts=true
[ "${2:-}" = --no-interrupt ] && interrupts=false
# Short names: a broker's socket path, deep below, must stay within the
# 107 bytes a local socket allows, also under scripts/test's own temp folder.
top=$(mktemp -d "${TMPDIR:-/tmp}/qbc-XXXXXX")
trap 'rm -rf "$top"' EXIT
failures=0
n=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh case folder: $case/t (its temp folder) and $case/r (its socket
# folder), empty, 0700.
fresh() {
  n=$((n + 1))
  case=$top/$n
  mkdir -p -m 0700 "$case/t" "$case/r"
}

# What the case left in its temp and socket folders.
left() { (cd "$case" && find t r -mindepth 1 | sort); }

# run STATUS TEXT PROGRAM ARGS...: the program exits with STATUS, TEXT is in
# what it printed (standard output for status 0, else standard error), and
# nothing is left behind. A refusal (status 2) ends with the pointer to
# --help, every one alike, and never with the usage itself.
run() {
  local want=$1 text=$2
  shift 2
  fresh
  TMPDIR=$case/t XDG_RUNTIME_DIR=$case/r "$bin/$1" "${@:2}" >"$case/out" 2>"$case/err" </dev/null
  local got=$?
  local shown=$case/err
  [ "$want" = 0 ] && shown=$case/out
  local where="$* (exit $got)"
  [ "$got" = "$want" ] || fail "$where: wanted exit status $want; stderr: $(head -c 300 "$case/err")"
  grep -qF -- "$text" "$shown" || fail "$where: \"$text\" not in $(basename "$shown"): $(head -c 300 "$shown")"
  if [ "$want" = 2 ]; then
    [ "$(tail -n 1 "$case/err")" = "$1 --help prints the usage" ] ||
      fail "$where: the refusal does not end with \"$1 --help prints the usage\": $(head -c 300 "$case/err")"
    ! grep -q "usage:" "$case/err" || fail "$where: the refusal prints the usage"
  fi
  local l
  l=$(left)
  [ -z "$l" ] || fail "$where: left behind: $l"
}

for b in broker_bench frame_bench net_bench net_mem_bench net_bounds_bench quic_bench quic_flood_bench; do
  run 0 "usage: $b" "$b" --help
done
run 0 "usage: quic_bench" quic_bench -h
run 0 "usage: net_bounds_bench" net_bounds_bench stall --cpus 1023 --help
run 0 "--spacing-ms N" net_bounds_bench replays --help
run 0 "--as-limit-mib N" net_bounds_bench tiny -h

run 2 "--cpus names CPU 1023" net_bounds_bench stall --cpus 1023 --closes 1
run 2 "each CPU of --cpus must be a whole number" net_bounds_bench stall --cpus ,1
run 2 'unknown mode "bogus": the modes are dials, hold, loopback, hog, stall, frames, replay, replays or tiny' \
  net_bounds_bench bogus
run 2 'unknown option "--bogus"' net_bounds_bench loopback --bogus 1
run 2 "missing value for --clients" net_bounds_bench loopback --clients
run 2 '--dials must be a whole number from 1 to 1000000, not "0"' net_bounds_bench dials --dials 0
run 2 '--reps must be a whole number from 1 to 1000, not "0"' net_bounds_bench replays --reps 0
run 2 '--spacing-ms must be a whole number from 0 to 10000, not "-5"' net_bounds_bench replays --spacing-ms -5
run 2 'unknown option "--bogus"' net_bounds_bench replays --bogus 1
run 2 '--as-limit-mib must be a whole number from 64 to 1048576, not "63"' net_bounds_bench tiny --as-limit-mib 63
run 2 '--as-limit-mib must be a whole number from 64 to 1048576, not "1G"' net_bounds_bench tiny --as-limit-mib 1G
run 2 'unknown option "--bogus"' net_bounds_bench tiny --bogus 1
run 2 'unknown mode "bogus": the modes are replay or stall, or none (the flood, then numbers)' quic_flood_bench bogus
run 2 'initials must be a whole number from 1 to 10000000, not "-5"' quic_flood_bench -5
run 2 'honest handshakes must be a whole number from 1 to 100000, not "x"' quic_flood_bench 5 x
run 2 '"3" is one argument too many: without a mode, the two are initials and honest handshakes' quic_flood_bench 1 2 3
run 2 '"5" is one argument too many: replay takes at most four' quic_flood_bench replay 1 2 3 4 5
run 2 'processes must be a whole number from 1 to 1024, not "-1"' quic_flood_bench stall -1
run 2 "honest client IP 192.0.2.1: cannot be bound here" quic_flood_bench stall 1 1 1 192.0.2.1
run 2 'unknown mode "bogus": the modes are keys, parse, b64, memory or big' frame_bench bogus
run 2 '"1" is one argument too many: parse takes none' frame_bench parse 1
run 2 '"3" is one argument too many: b64 takes at most 2' frame_bench b64 1 2 3
run 2 'unknown option "--bogus"' net_mem_bench --bogus 1
run 2 "--conns must be a whole number" net_mem_bench --conns x
run 2 'unknown option "--bogus"' broker_bench --bogus
run 2 "missing value for --reps" broker_bench --reps
run 2 '--peers names "vim", not one of raw, qel, dtach, tmux' broker_bench --peers qel,vim
run 2 "--only mem runs with none of the peers left (raw): flood, r1 and stall need qel" broker_bench --only mem --peers raw
run 2 "bulk MiB must be a whole number" quic_bench 0
run 2 '"7" is one argument too many: the two are bulk MiB and handshakes' quic_bench 1 1 7
run 2 "MiB must be a whole number" net_bench 0
run 2 '"2" is one argument too many: the only one is MiB' net_bench 1 2

# A broker that cannot bind (its socket's path too long under this temp
# folder): the run fails with a message, and its folder goes.
fresh
deep=$case/t/$(printf 'd%.0s' $(seq 120))
mkdir "$deep"
TMPDIR=$deep XDG_RUNTIME_DIR=$case/r "$bin/net_bounds_bench" loopback --clients 1 >/dev/null 2>"$case/err" </dev/null
got=$?
[ "$got" = 1 ] || fail "net_bounds_bench with its broker failing: exit $got, wanted 1: $(head -c 300 "$case/err")"
grep -qF "the broker did not start" "$case/err" || fail "net_bounds_bench with its broker failing said: $(head -c 300 "$case/err")"
rmdir "$deep" || fail "net_bounds_bench with its broker failing left: $(ls -A "$deep")"
l=$(left)
[ -z "$l" ] || fail "net_bounds_bench with its broker failing left: $l"

# A process as "pid:start time", which a later process given the same pid
# does not share, in $id (empty once it is gone). Builtins only, as for
# kids_of: no fork between a stop's wait and its signal.
identity() {
  local line fields
  id=
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  fields=(${line##*) })
  id=$1:${fields[19]}
}

# The children of a process (of all its threads), each as identity gives
# it, in $kids.
kids_of() {
  local f k ks
  kids=()
  for f in /proc/"$1"/task/*/children; do
    ks=()
    read -r -a ks 2>/dev/null <"$f"
    for k in "${ks[@]}"; do
      identity "$k"
      [ -z "$id" ] || kids+=("$id")
    done
  done
}

# A process's group (empty once it is gone). Its stat line's fields are
# read after the name, which may hold anything.
pgid_of() {
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  fields=(${line##*) })
  echo "${fields[2]}"
}

# The processes of a process group.
group() {
  local g=$1 f line fields
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    fields=(${line##*) })
    [ "${fields[2]}" = "$g" ] && echo "${f//[!0-9]/}"
  done
  return 0
}

# The processes of the case, wherever they went: every one whose
# environment holds the case's TMPDIR.
of_case() { grep -lzxF "TMPDIR=$1/tmp" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }

# Whether a process runs (is there and not a zombie).
running() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

# stop WHEN SIG PROGRAM ARGS... (run in the background, one case folder
# each): starts the program in a process group of its own, waits until WHEN
# (a number of seconds, or the name of a variable holding a shell test that
# is to hold within 60 s) and sends SIG. The program must end (within 30 s)
# with 128 + SIG while still running, say nothing on standard error, and
# leave no process (of its group, of the children it had, or any with the
# case's TMPDIR once those end) and nothing in TMPDIR or XDG_RUNTIME_DIR.
# Failures go to $case/failed; what it left running is killed.
stop() {
  local when=$1 sig=$2 pid i
  shift 2
  local where="$* (SIG$sig at $when)"
  say() { echo "FAIL: $where: $*" >>"$case/failed"; }
  # A program started in the background by a script ignores SIGINT, as it
  # does when this script was started so: it gets the defaults back.
  TMPDIR=$case/t XDG_RUNTIME_DIR=$case/r setsid env --default-signal=INT,TERM,HUP "$bin/$1" "${@:2}" \
    >"$case/out" 2>"$case/err" </dev/null &
  pid=$!
  # The time counts from the benchmark's start: until then the signal would
  # reach setsid or env.
  local exe
  exe=$(readlink -f "$bin/$1")
  for ((i = 0; i < 1200; i++)); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && break
    sleep 0.01
  done
  [ "$(pgid_of "$pid")" = "$pid" ] || say "not in a process group of its own"
  if [[ $when =~ ^[0-9.]+$ ]]; then
    sleep "$when"
  else
    for ((i = 0; i < 1200; i++)); do
      eval "${!when}" && break
      sleep 0.05
    done
  fi
  local kids id k
  kids_of "$pid"
  kill -"$sig" "$pid" 2>/dev/null || say "it had ended before the stop: $(head -c 300 "$case/err")"
  for ((i = 0; i < 600; i++)); do
    running "$pid" || break
    sleep 0.05
  done
  if running "$pid"; then
    say "still running 30 s after the stop"
    kill -KILL -- -"$pid"
  fi
  wait "$pid"
  local got=$? want=$((128 + $(kill -l "$sig")))
  [ "$got" = "$want" ] || say "exit $got, wanted $want: $(head -c 300 "$case/err")"
  [ ! -s "$case/err" ] || say "said on standard error: $(head -c 300 "$case/err")"
  local g
  g=$(group "$pid")
  [ -z "$g" ] || say "left processes of its group: $(echo $g)"
  kill -KILL $g 2>/dev/null
  for k in "${kids[@]}"; do
    identity "${k%%:*}"
    [ "$id" != "$k" ] || say "left its child ${k%%:*}: $(tr '\0' ' ' <"/proc/${k%%:*}/cmdline")"
  done
  # Processes it did not start itself (a broker's session children) end
  # once their terminal goes.
  for ((i = 0; i < 100; i++)); do
    [ -z "$(of_case "$case")" ] && break
    sleep 0.05
  done
  local stray
  stray=$(of_case "$case")
  [ -z "$stray" ] || say "left processes: $(for p in $stray; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
  kill -KILL $stray 2>/dev/null
  local l
  l=$(left)
  [ -z "$l" ] || say "left behind: $l"
}

# tiny has said what its broker holds with one client: its peers come next.
tiny_mid='grep -q "^broker with one client" "$case/out"'

if $interrupts; then
  # Every program that starts a broker or helper processes, and every mode
  # of net_bounds_bench: early (0.2 s in, while it starts) and late
  # (mid-run; the arguments make each run long enough), the signals spread
  # over the cases.
  sigs=(INT TERM HUP)
  at_once=${QEL_BENCH_CLI_JOBS:-8}
  k=0
  while read -r late args; do
    for when in 0.2 "$late"; do
      fresh
      # (The shell's word of a job that a signal ended goes nowhere.)
      stop "$when" "${sigs[k % 3]}" $args 2>/dev/null &
      k=$((k + 1))
      # Several at a time: the stops spend most of their time waiting.
      while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n; done
    done
  done <<'CASES'
2 net_bounds_bench dials --dials 1000000
2 net_bounds_bench hold --dials 1000000
2 net_bounds_bench loopback --clients 100000
1.5 net_bounds_bench hog
3 net_bounds_bench stall --busy 1
3 net_bounds_bench frames --busy 0
3 net_bounds_bench replay --busy 0 --closes 1000
2 net_bounds_bench replays --spacing-ms 300 --reps 1000
tiny_mid net_bounds_bench tiny
2 net_mem_bench
2 net_bench 65536
2 quic_bench 65536
2 quic_flood_bench
2.5 quic_flood_bench replay
2.5 quic_flood_bench stall
1.5 frame_bench memory 16 3600
1.5 frame_bench big 8 10000
2 broker_bench --only l1 --peers qel,raw --trips 10000000
CASES
  wait
  for f in "$top"/*/failed; do
    [ -e "$f" ] || continue
    cat "$f" >&2
    failures=$((failures + $(grep -c '^FAIL: ' "$f")))
  done
fi

echo "cli_test: $n cases, $failures failed checks"
[ "$failures" = 0 ]
