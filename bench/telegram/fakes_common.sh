# Shared by the scripts that run `zelko run` against the loopback fakes of
# `telegram_bench --serve`; sourced after `build` is set. Sets zelko, fakes
# and tmp (a directory removed at exit), and `pids`, the processes stopped at
# exit.

zelko="$build/zelko"
fakes="$build/bench/telegram/telegram_bench"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Reads the fakes' next line from descriptor $OUT, which must start with $1,
# and prints its second word; gives up after 600 s.
await() {
  local key=$1 word value
  if ! read -r -t 600 -u "$OUT" word value || [ "$word" != "$key" ]; then
    echo "timed out waiting for $key" >&2
    return 1
  fi
  echo "$value"
}
