#!/usr/bin/env bash
# Instructions, allocations and the allocator's share per whole-answer request and per
# stream chunk, counted by callgrind: deterministic, unlike times, so a change that saves 1%
# shows. Tavro runs with one worker under valgrind against an nginx with a fixed JSON answer
# and against bench/mock_stream.c; counters are zeroed after a warm-up. Per chunk is the
# difference of a 50-chunk and a 10-chunk round, so the streams' own requests drop out.
#
# Usage: bench/callgrind_counts.sh [BINARY] [OUTPUT_DIR]
#   BINARY      the Tavro binary (build/tavro)
#   OUTPUT_DIR  keeps the callgrind files for callgrind_annotate (a temporary directory)
# REQUESTS (2000) whole requests; STREAMS (10) streams per round. FORM: chat (chat
# completions), responses (the Responses API at /v1/responses: a whole response object, text
# delta events) or converted (protocol "openai": Anthropic requests to /v1/messages, the
# OpenAI answers and chunks converted to Anthropic ones). BODY: the whole requests' body (a
# request of the form for model "m"); MODEL_MAP: one "from: to" entry of model_map (none).
# GLIBC_TUNABLES from the caller's environment reaches Tavro. Needs valgrind, nginx, curl,
# python3 and a C compiler.
set -euo pipefail

caller_dir="$PWD"
cd "$(dirname "$0")/.."
source bench/whole_upstream.sh
bin="${1:-build/tavro}"
[[ "$bin" == /* ]] || bin="$caller_dir/$bin"
out="${2:-}"
requests="${REQUESTS:-2000}"
streams="${STREAMS:-10}"
model_map="${MODEL_MAP:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavro-callgrind.XXXXXX")"
if [[ -n "$out" ]]; then
  [[ "$out" == /* ]] || out="$caller_dir/$out"
  mkdir -p "$out"
else
  out="$work"
fi
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# From a random place in the range: two runs started together would otherwise both take
# the first free ports and one would talk to the other's servers.
ports=()
first=$((RANDOM % 30))
for i in $(seq 0 29); do
  p=$((18940 + (first + i) % 30))
  port_free "$p" && ports+=("$p")
  ((${#ports[@]} == 3)) && break
done
((${#ports[@]} == 3)) || { echo "no three free ports in 18940-18969" >&2; exit 1; }
whole_port="${ports[0]}" stream_port="${ports[1]}" tavro_port="${ports[2]}"

cc -O2 -o "$work/mock_stream" bench/mock_stream.c
cc -O2 -o "$work/stream_client" bench/stream_client.c

path=/v1/chat/completions protocol=auto converted=0
request='{"model":"m","messages":[{"role":"user","content":"hi"}]}'
case "${FORM:-chat}" in
  chat) ;;
  responses)
    answer='{"id":"resp_1","object":"response","status":"completed","model":"up","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello! How can I help you today?","annotations":[]}]}],"usage":{"input_tokens":9,"output_tokens":9,"total_tokens":18}}'
    path=/v1/responses
    request='{"model":"m","input":"hi"}'
    ;;
  converted)
    path=/v1/messages protocol=openai converted=1
    request='{"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}]}'
    ;;
  *) echo "FORM is chat, responses or converted" >&2; exit 2 ;;
esac
body="${BODY:-$request}"
mkdir -p "$work/nginx"
write_whole_upstream "$work/nginx" "$whole_port"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)

tavro_pid=""
start_tavro() { # upstream_port name
  printf 'server:\n  port: %s\n  key: bench\n  workers: 1\n  protocol: %s\nchannel:\n  - url: http://127.0.0.1:%s\n' \
    "$tavro_port" "$protocol" "$1" >"$work/$2.yaml"
  [[ -z "$model_map" ]] || printf 'model_map:\n  %s\n' "$model_map" >>"$work/$2.yaml"
  env -u API_PORT -u CHANNEL_URL -u CHANNEL_KEY valgrind --tool=callgrind \
    --callgrind-out-file="$out/$2.%p.out" "$bin" "$work/$2.yaml" 2>"$work/$2.log" &
  tavro_pid=$!
  pids+=("$tavro_pid")
  local _
  for _ in $(seq 600); do
    grep -q '服务就绪' "$work/$2.log" && return 0
    kill -0 "$tavro_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "Tavro did not become ready; its log:" >&2
  tail -20 "$work/$2.log" >&2
  exit 1
}
stop_tavro() {
  kill "$tavro_pid"
  wait "$tavro_pid" 2>/dev/null || true
}
post() { # count
  local i
  for ((i = 0; i < $1; i++)); do
    echo "url = \"http://127.0.0.1:$tavro_port$path\""
    echo 'output = "/dev/null"'
  done >"$work/urls"
  curl -sf -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' \
    -d "$body" -K "$work/urls"
}

start_tavro "$whole_port" whole
post 200
callgrind_control -z "$tavro_pid" >/dev/null 2>&1
post "$requests"
callgrind_control -d whole "$tavro_pid" >/dev/null 2>&1
stop_tavro
echo "whole answer, per request: $(python3 bench/callgrind_counts.py "$out"/whole.*.out.1 "$requests")"

for chunks in 10 50; do
  "$work/mock_stream" "$stream_port" "$chunks" 100 2>/dev/null &
  mock_pid=$!
  pids+=("$mock_pid")
  start_tavro "$stream_port" "stream$chunks"
  "$work/stream_client" --port "$tavro_port" --path "$path" --streams 2 --chunks "$chunks" \
    --timeout 120 --converted "$converted" >/dev/null
  callgrind_control -z "$tavro_pid" >/dev/null 2>&1
  "$work/stream_client" --port "$tavro_port" --path "$path" --streams "$streams" \
    --chunks "$chunks" --timeout 300 --converted "$converted" | grep -q " ok=$streams " ||
    { echo "a stream failed" >&2; exit 1; }
  callgrind_control -d streams "$tavro_pid" >/dev/null 2>&1
  stop_tavro
  kill "$mock_pid"
  wait "$mock_pid" 2>/dev/null || true
done
echo "stream, per chunk: $(python3 bench/callgrind_counts.py --diff "$out"/stream10.*.out.1 \
  "$out"/stream50.*.out.1 $((streams * 40)))"
