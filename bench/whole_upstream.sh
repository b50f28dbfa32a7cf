# The whole-answer upstream that the benchmark scripts share, sourced by them: one fixed chat
# completion that nginx gives to every request, and the wait for a port to answer.

answer='{"id":"chatcmpl-1","object":"chat.completion","model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}}'

# Writes DIR/nginx.conf for an nginx that answers every request on 127.0.0.1:PORT with
# $answer. EXTRA goes to the main context (side_by_side.sh raises the open-file limit).
write_whole_upstream() { # dir port [extra]
  cat >"$1/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; ${3:-}
pid $1/nginx.pid; error_log $1/error.log warn;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path $1/body; proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/f; uwsgi_temp_path $1/u; scgi_temp_path $1/s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$2 backlog=4096;
    location / { default_type application/json; return 200 '$answer'; } } }
CONF
}

# Waits up to 10 s for something to answer on PORT while PID lives; fails otherwise.
wait_port() { # port pid
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
