#!/usr/bin/env bash
# The benchmarks' command lines and ways out: --help prints the usage and
# exits 0; a bad argument is refused with exit status 2 before anything is
# made; a broker that cannot start, and a stop by SIGINT mid-run, end the
# run with its helper processes gone and nothing left in the temp or socket
# folder. Each case gets a fresh, empty TMPDIR and XDG_RUNTIME_DIR.
# Usage: cli_test.sh <folder of the benchmark programs> [--no-interrupt]
# (--no-interrupt skips the stops by SIGINT, for builds whose helpers
# cannot start in a forked child, as under ThreadSanitizer).
set -uo pipefail
bin=$1
interrupts=true
[ "${2:-}" = --no-interrupt ] && interrupts=false
top=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-cli-XXXXXX")
trap 'rm -rf "$top"' EXIT
failures=0
n=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh case folder: $case/tmp and $case/run, empty, 0700.
fresh() {
  n=$((n + 1))
  case=$top/$n
  mkdir -p -m 0700 "$case/tmp" "$case/run"
}

# What the case left in its temp and socket folders.
left() { (cd "$case" && find tmp run -mindepth 1 | sort); }

# run STATUS TEXT PROGRAM ARGS...: the program exits with STATUS, TEXT is in
# what it printed (standard output for status 0, else standard error), and
# nothing is left behind. A refusal (status 2) ends with the pointer to
# --help, every one alike, and never with the usage itself.
run() {
  local want=$1 text=$2
  shift 2
  fresh
  TMPDIR=$case/tmp XDG_RUNTIME_DIR=$case/run "$bin/$1" "${@:2}" >"$case/out" 2>"$case/err" </dev/null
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

run 2 "--cpus names CPU 1023" net_bounds_bench stall --cpus 1023 --closes 1
run 2 "each CPU of --cpus must be a whole number" net_bounds_bench stall --cpus ,1
run 2 'unknown mode "bogus": the modes are dials, hold, loopback, hog, stall, frames or replay' net_bounds_bench bogus
run 2 'unknown option "--bogus"' net_bounds_bench loopback --bogus 1
run 2 "missing value for --clients" net_bounds_bench loopback --clients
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
deep=$case/tmp/$(printf 'd%.0s' $(seq 120))
mkdir "$deep"
TMPDIR=$deep XDG_RUNTIME_DIR=$case/run "$bin/net_bounds_bench" loopback --clients 1 >/dev/null 2>"$case/err" </dev/null
got=$?
[ "$got" = 1 ] || fail "net_bounds_bench with its broker failing: exit $got, wanted 1: $(head -c 300 "$case/err")"
grep -qF "the broker did not start" "$case/err" || fail "net_bounds_bench with its broker failing said: $(head -c 300 "$case/err")"
rmdir "$deep" || fail "net_bounds_bench with its broker failing left: $(ls -A "$deep")"
l=$(left)
[ -z "$l" ] || fail "net_bounds_bench with its broker failing left: $l"

# The children of a process, by pid.
children() { cat /proc/"$1"/task/*/children 2>/dev/null; }

# interrupt READY PROGRAM ARGS...: starts the program, waits (at most 60 s)
# until READY (a shell test) holds, sends SIGINT; the program must exit
# with 130, its helper processes gone and nothing left behind.
interrupt() {
  local ready=$1
  shift
  fresh
  # A program started in the background by a script ignores SIGINT, as it
  # does when this script was started so: it gets SIGINT's default back.
  TMPDIR=$case/tmp XDG_RUNTIME_DIR=$case/run env --default-signal=INT "$bin/$1" "${@:2}" \
    >/dev/null 2>"$case/err" </dev/null &
  local pid=$! i
  for ((i = 0; i < 1200; i++)); do
    eval "$ready" && break
    sleep 0.05
  done
  local kids
  kids=$(children "$pid")
  [ -n "$kids" ] || fail "$*: no helper process started"
  kill -INT "$pid"
  wait "$pid"
  local got=$?
  [ "$got" = 130 ] || fail "$*: exit $got after SIGINT, wanted 130: $(head -c 300 "$case/err")"
  for k in $kids; do
    [ ! -e /proc/"$k" ] || fail "$*: helper $k still there after SIGINT"
  done
  local l
  l=$(left)
  [ -z "$l" ] || fail "$*: left behind after SIGINT: $l"
}

if $interrupts; then
  # Once its broker's socket exists, in the temp folder.
  interrupt '[ -n "$(find "$case/tmp" -type s 2>/dev/null)" ]' net_mem_bench
  # Once the endpoint and both flooding processes run.
  interrupt '[ "$(children "$pid" | wc -w)" -ge 3 ]' quic_flood_bench stall 2 10 1000
fi

echo "cli_test: $n cases, $failures failed checks"
[ "$failures" = 0 ]
