#!/usr/bin/env bash
# Start-up of `zelko run` against the smallest program that does the same
# network work: the time from spawning a process to the first getUpdates
# that reaches the loopback Bot API of `telegram_bench --serve`, for
# `zelko run` and for a `curl` process sending that request, in ROUNDS pairs
# taken one after the other so that the machine's load weighs on both alike.
# Besides the wall time, the CPU time each process has used by the moment the
# request arrives (all its threads, from /proc; the start of the process
# included), which a loaded machine disturbs far less. Prints each pair, the
# medians and their ratios.
#
# Each round also times, from spawning to exit, a program that does nothing
# but is linked with zelko's shared libraries, and one linked with libcurl's
# (the set the curl program loads; built where libcurl's development files
# are installed): the part of each start that is the dynamic loader's before
# any code of ours or curl's runs.
#
# With BASELINE, the path of another zelko binary (an earlier build), each
# round runs it too, right beside the other two, so that a change is measured
# against what it replaces under the same load.
#
#   bench/telegram/start_vs_curl.sh [BUILD_DIR [ROUNDS [BASELINE]]]
set -euo pipefail

build=${1:-build}
rounds=${2:-7}
baseline=${3:-}
. "$(dirname "$0")/fakes_common.sh"

calc() { awk "BEGIN { print $1 }"; }

# Nanoseconds of CPU that the threads of process $1 have used so far.
cpu_ns() {
  local sum=0 t on_cpu rest
  for t in /proc/"$1"/task/*/schedstat; do
    read -r on_cpu rest 2>/dev/null <"$t" || continue
    sum=$((sum + on_cpu))
  done
  echo "$sum"
}

# Runs the command in "$@" until its first getUpdates and sets `wall` and
# `cpu` to the milliseconds from its spawning to that request and the CPU it
# had used by then. The command must exec the measured program in its own
# process (as `env` does).
time_first_poll() {
  local t0 word first pid used
  t0=${EPOCHREALTIME/./}000  # the wall clock in ns, without forking (bash 5)
  "$@" 2>/dev/null &
  pid=$!
  if ! read -r -t 600 -u "$OUT" word first || [ "$word" != first_poll_ns ]; then
    echo "timed out waiting for first_poll_ns" >&2
    return 1
  fi
  used=$(cpu_ns "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wall=$(calc "($first - $t0) / 1000000")
  cpu=$(calc "$used / 1000000")
}

# One measurement of `zelko run` with binary $1 in directory $2.
time_zelko() {
  local home=$2/home
  start_fakes 0 "$2/fakes"
  write_config "$home"
  time_first_poll env -i PATH="$PATH" HOME="$home" ZELKO_TELEGRAM_API_BASE="$BOT_API" "$1" run
  stop_fakes
}

time_curl() {
  start_fakes 0 "$1/fakes"
  time_first_poll env -i PATH="$PATH" curl -s -o /dev/null --max-time 60 \
    --data "offset=0&timeout=30" "$BOT_API/bot$TOKEN/getUpdates"
  stop_fakes
}

# Sets `wall` to the milliseconds from spawning the program $1 to its exit.
time_exit() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  env -i "$1"
  t1=${EPOCHREALTIME/./}
  wall=$(calc "($t1 - $t0) / 1000")
}

floors="$build/bench/telegram"
zelko_ms=() zelko_cpu=() curl_ms=() curl_cpu=() base_ms=() base_cpu=() fz_ms=() fc_ms=()
for ((i = 0; i < rounds; i++)); do
  dir="$tmp/round$i"
  if [ -n "$baseline" ]; then
    time_zelko "$baseline" "$dir/baseline"
    base_ms+=("$wall") base_cpu+=("$cpu")
    b=$(printf ', baseline %.1f ms (cpu %.1f)' "$wall" "$cpu")
  else
    b=
  fi
  time_zelko "$zelko" "$dir/zelko"
  zelko_ms+=("$wall") zelko_cpu+=("$cpu")
  z=$(printf 'zelko run %.1f ms (cpu %.1f)' "$wall" "$cpu")
  time_curl "$dir/curl"
  curl_ms+=("$wall") curl_cpu+=("$cpu")
  printf 'round %d: %s, curl %.1f ms (cpu %.1f)%s' "$i" "$z" "$wall" "$cpu" "$b"
  time_exit "$floors/start_floor_zelko"
  fz_ms+=("$wall")
  if [ -x "$floors/start_floor_curl" ]; then
    time_exit "$floors/start_floor_curl"
    fc_ms+=("$wall")
    printf '; floors %.1f / %.1f ms\n' "${fz_ms[-1]}" "$wall"
  else
    printf '; floor %.1f ms\n' "${fz_ms[-1]}"
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
zm=$(median "${zelko_ms[@]}") zc=$(median "${zelko_cpu[@]}")
cm=$(median "${curl_ms[@]}") cc=$(median "${curl_cpu[@]}")
printf 'start to first getUpdates, median of %d: zelko run %.1f ms, curl %.1f ms, ratio %.2f\n' \
  "$rounds" "$zm" "$cm" "$(calc "$zm / $cm")"
printf 'CPU by the first getUpdates, median of %d: zelko run %.1f ms, curl %.1f ms, ratio %.2f\n' \
  "$rounds" "$zc" "$cc" "$(calc "$zc / $cc")"
if [ -n "$baseline" ]; then
  bm=$(median "${base_ms[@]}") bc=$(median "${base_cpu[@]}")
  printf 'baseline, median of %d: %.1f ms (ratio to curl %.2f), CPU %.1f ms (ratio to curl %.2f)\n' \
    "$rounds" "$bm" "$(calc "$bm / $cm")" "$bc" "$(calc "$bc / $cc")"
fi
libs() { ldd "$floors/$1" | wc -l; }
printf 'spawn to exit of an empty program, median of %d, linked with the libraries of:\n' "$rounds"
printf '  zelko (%d): %.1f ms\n' "$(libs start_floor_zelko)" "$(median "${fz_ms[@]}")"
if [ "${#fc_ms[@]}" -gt 0 ]; then
  printf '  curl (%d): %.1f ms\n' "$(libs start_floor_curl)" "$(median "${fc_ms[@]}")"
fi
