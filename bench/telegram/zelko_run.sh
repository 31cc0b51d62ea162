#!/usr/bin/env bash
# Whole-process figures of `zelko run`, against the loopback fakes of
# `telegram_bench --serve` (a Bot API and an OpenAI-compatible provider that
# answers at once), with a temporary HOME:
#
#   start  from spawning `zelko run` to its first getUpdates  (goal: < 50 ms)
#   idle   peak resident memory after IDLE seconds of idle long polling
#                                                             (goal: <= 16 MiB)
#   load   MESSAGES messages waiting at Telegram, answered end to end:
#          messages per second, and (from a second run under strace -c, when
#          strace is installed) the share of that time spent in fsync and
#          fdatasync
#   history the same MESSAGES from a chat whose session log already holds
#          HISTORY_MB megabytes (with HISTORY_MB above 0): messages per
#          second, set against the load run's
#
#   bench/telegram/zelko_run.sh [BUILD_DIR [IDLE_SECONDS [MESSAGES [HISTORY_MB]]]]
set -euo pipefail

build=${1:-build}
idle=${2:-60}
messages=${3:-1000}
history_mb=${4:-0}
. "$(dirname "$0")/fakes_common.sh"

# The fakes report on a FIFO that we read with blocking reads: nothing here
# polls, so the figures are not shared with a waiting loop's processes.

# --- start and idle ----------------------------------------------------------
start_fakes 0 "$tmp/idle"
write_config "$tmp/idle/home"
t0=${EPOCHREALTIME/./}000  # the wall clock in ns, without forking (bash 5)
env -i PATH="$PATH" HOME="$tmp/idle/home" ZELKO_TELEGRAM_API_BASE="$BOT_API" \
  "$zelko" run 2>"$tmp/idle/zelko.err" &
zpid=$!
pids+=($zpid)
first=$(await first_poll_ns)
calc() { awk "BEGIN { print $1 }"; }
printf 'start: first getUpdates %.1f ms after spawn\n' "$(calc "($first - $t0) / 1000000")"
sleep "$idle"
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$zpid/status")
printf 'idle: peak RSS %d KiB (%.1f MiB) after %d s of idle polling\n' "$hwm" \
  "$(calc "$hwm / 1024")" "$idle"
kill -TERM "$zpid"
wait "$zpid" || echo "zelko run exited with status $?" >&2

# --- load -------------------------------------------------------------------
# Runs MESSAGES queued messages through a fresh `zelko run` in directory $1;
# with a second argument "traced", under strace counting the time in fsync
# and fdatasync; with a third, a directory of session logs the run starts
# with. Sets SECS (first poll to last reply).
load_run() {
  local dir=$1 traced=${2:-} sessions=${3:-} trace=() zpid target first done_at
  start_fakes "$messages" "$dir"
  write_config "$dir/home"
  if [ -n "$sessions" ]; then cp -r "$sessions" "$dir/home/.zelko/sessions"; fi
  if [ -n "$traced" ]; then
    trace=(strace -f -c -w -e trace=fsync,fdatasync,rename,renameat,renameat2 -o "$dir/strace")
  fi
  env -i PATH="$PATH" HOME="$dir/home" ZELKO_TELEGRAM_API_BASE="$BOT_API" \
    "${trace[@]}" "$zelko" run 2>"$dir/zelko.err" &
  zpid=$!
  pids+=($zpid)
  first=$(await first_poll_ns)
  done_at=$(await all_replied_ns)
  # Under strace, $zpid is strace itself, which holds fatal signals off while
  # it runs a program: the stop goes to the zelko it traces.
  target=$zpid
  if [ -n "$traced" ]; then
    target=$(ps -o pid= --ppid "$zpid" | head -1 | tr -d ' ')
  fi
  kill -TERM "$target"
  wait "$zpid" || echo "zelko run exited with status $?" >&2
  SECS=$(calc "($done_at - $first) / 1000000000")
}

load_run "$tmp/load"
printf 'load: %d messages in %.3f s = %.0f messages/s\n' "$messages" "$SECS" \
  "$(calc "$messages / $SECS")"
fresh_secs=$SECS

# The share of fsync is taken from a second run under strace, which slows
# every traced call a little; the throughput above is untraced.
if command -v strace >/dev/null 2>&1; then
  load_run "$tmp/traced" traced
  sync_s=$(awk '$NF == "fsync" || $NF == "fdatasync" {s += $2} END {print s + 0}' \
    "$tmp/traced/strace")
  printf 'load: %.3f s of %.3f s in fsync/fdatasync (%.0f%%), traced run\n' \
    "$sync_s" "$SECS" "$(calc "100 * $sync_s / $SECS")"
  awk -v n="$messages" '$NF ~ /^(fsync|fdatasync|rename|renameat|renameat2)$/ {printf "load: %d %s calls (%.2f per message), %.2f ms each\n", $4, $NF, $4 / n, 1000 * $2 / $4}' \
    "$tmp/traced/strace"
else
  echo "load: strace not installed, no fsync share" >&2
fi

# --- history -----------------------------------------------------------------
# The chat's log is grown once with the real writer and copied into the run's
# data directory; the run reads it whole for the chat's first message and
# only what each turn adds after that.
if [ "$history_mb" -gt 0 ]; then
  "$fakes" --history "$tmp/history-data" "$history_mb"
  load_run "$tmp/history" "" "$tmp/history-data/sessions"
  printf 'history: %d messages on a %d MB session in %.3f s = %.0f messages/s, %.2fx the load run'"'"'s time per message\n' \
    "$messages" "$history_mb" "$SECS" "$(calc "$messages / $SECS")" "$(calc "$SECS / $fresh_secs")"
  # The last turn's window, to show that the history was in play.
  dropped=$(tail -n 50 "$tmp/history/home/.zelko/sessions/telegram:7.jsonl" |
    grep -o '"dropped_turns":[0-9]*' | tail -n 1 | cut -d: -f2)
  printf 'history: the last turn'"'"'s window left out %s earlier turns\n' "${dropped:-?}"
fi
