#!/usr/bin/env bash
# Load benchmark of the relay path: wrk posts chat completions to build/tavro, which relays
# them to nginx standing in as a fast upstream (a fixed JSON answer, or an event stream of
# 50 chunks). Prints wrk's figures for /health, whole answers and streams.
# Usage: bench/relay_load.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
connections="${2:-200}"

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

answer='{"id":"chatcmpl-1","object":"chat.completion","model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}}'
stream=""
for i in $(seq 1 50); do
  stream+="data: {\"choices\":[{\"delta\":{\"content\":\"word$i \"},\"index\":0}],\"model\":\"up\"}"$'\n\n'
done
stream+="data: [DONE]"$'\n\n'

cat > "$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off; client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:18901;
    location /v1/chat/completions { default_type application/json; return 200 '$answer'; }
    location /stream/v1/chat/completions { default_type text/event-stream; return 200 '$stream'; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
printf 'server:\n  port: 18900\n  key: bench\nchannel:\n  - url: http://127.0.0.1:18901\n' > "$work/whole.yaml"
printf 'server:\n  port: 18902\n  key: bench\nchannel:\n  - url: http://127.0.0.1:18901/stream\n' > "$work/stream.yaml"
build/tavro "$work/whole.yaml" 2>/dev/null &
build/tavro "$work/stream.yaml" 2>/dev/null &
sleep 1

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY")
LUA

echo "== GET /health"
wrk -t2 -c"$connections" -d"${seconds}s" http://127.0.0.1:18900/health | grep -E "Latency|Requests/sec"
echo "== POST /v1/chat/completions (whole answer)"
BODY='{"model":"m","messages":[{"role":"user","content":"hi"}]}' \
  wrk -t2 -c"$connections" -d"${seconds}s" -s "$work/post.lua" http://127.0.0.1:18900/v1/chat/completions |
  grep -E "Latency|Requests/sec|Non-2xx"
echo "== POST /v1/chat/completions (stream of 50 chunks)"
BODY='{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}' \
  wrk -t2 -c"$connections" -d"${seconds}s" -s "$work/post.lua" http://127.0.0.1:18902/v1/chat/completions |
  grep -E "Latency|Requests/sec|Non-2xx"
