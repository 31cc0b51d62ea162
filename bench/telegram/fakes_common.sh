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

# Starts the fakes with $1 messages queued, in directory $2; sets FAKES (their
# process), BOT_API, OPENAI and TOKEN, and OUT to the descriptor their reports
# come on. The fakes run until their input (a FIFO held on HOLD) closes.
start_fakes() {
  local dir=$2 urls
  mkdir -p "$dir"
  mkfifo "$dir/in" "$dir/out"
  "$fakes" --serve --messages "$1" <"$dir/in" >"$dir/out" &
  FAKES=$!
  pids+=($FAKES)
  exec {HOLD}>"$dir/in"
  exec {OUT}<"$dir/out"
  read -r -t 60 -u "$OUT" urls
  BOT_API=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["bot_api"])' "$urls")
  OPENAI=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["openai"])' "$urls")
  TOKEN=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$urls")
}

# Closes the fakes' input and report descriptors and waits for them to end.
stop_fakes() {
  exec {HOLD}>&-
  exec {OUT}<&-
  wait "$FAKES" 2>/dev/null || true
}

# A configuration under home $1 that sends the bot and the model to the fakes.
write_config() {
  local home=$1
  mkdir -p "$home/.zelko"
  cat >"$home/.zelko/config.json" <<EOF
{
  "schema_version": 1,
  "provider": "openai-compat",
  "openai_compat": {"base_url": "$OPENAI", "model": "bench"},
  "telegram": {"enabled": true, "bot_token": "$TOKEN", "allowed_chat_ids": [7]},
  "limits": {"daily_usd": 0, "show_meter": false}
}
EOF
  chmod 600 "$home/.zelko/config.json"
}
