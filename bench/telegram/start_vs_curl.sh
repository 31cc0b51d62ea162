#!/usr/bin/env bash
# Start-up of `zelko run` against the smallest program that does the same
# network work: the time from spawning a process to the first getUpdates
# that reaches the loopback Bot API of `telegram_bench --serve`, for
# `zelko run` and for a `curl` process sending that request, in ROUNDS pairs
# taken one after the other so that the machine's load weighs on both alike.
# Prints each pair, the medians and their ratio.
#
#   bench/telegram/start_vs_curl.sh [BUILD_DIR [ROUNDS]]
set -euo pipefail

build=${1:-build}
rounds=${2:-7}
. "$(dirname "$0")/fakes_common.sh"

calc() { awk "BEGIN { print $1 }"; }

# Milliseconds from spawning the command in "$@" to its first getUpdates.
time_first_poll() {
  local t0 first pid
  t0=${EPOCHREALTIME/./}000  # the wall clock in ns, without forking (bash 5)
  "$@" 2>/dev/null &
  pid=$!
  first=$(await first_poll_ns)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  calc "($first - $t0) / 1000000"
}

zelko_ms=()
curl_ms=()
for ((i = 0; i < rounds; i++)); do
  dir="$tmp/round$i"
  start_fakes 0 "$dir/zelko"
  home="$dir/home"
  write_config "$home"
  z=$(time_first_poll env -i PATH="$PATH" HOME="$home" ZELKO_TELEGRAM_API_BASE="$BOT_API" \
    "$zelko" run)
  stop_fakes
  start_fakes 0 "$dir/curl"
  c=$(time_first_poll env -i PATH="$PATH" curl -s -o /dev/null --max-time 60 \
    --data "offset=0&timeout=30" "$BOT_API/bot$TOKEN/getUpdates")
  stop_fakes
  printf 'round %d: zelko run %.1f ms, curl %.1f ms\n' "$i" "$z" "$c"
  zelko_ms+=("$z")
  curl_ms+=("$c")
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
zm=$(median "${zelko_ms[@]}")
cm=$(median "${curl_ms[@]}")
printf 'start to first getUpdates, median of %d: zelko run %.1f ms, curl %.1f ms, ratio %.2f\n' \
  "$rounds" "$zm" "$cm" "$(calc "$zm / $cm")"
