#!/usr/bin/env bash
# Side-by-side benchmark: Tavro against nginx as a plain reverse proxy, both relaying to the
# same mock upstream (nginx with a fixed JSON answer for whole answers, bench/mock_stream.c
# for paced event streams). Each system under test is pinned to CPU 0, the load generator
# and the upstream to CPU 1; repetitions are interleaved (their order turning) and the
# table shows medians.
#
# Usage: bench/side_by_side.sh [options]
#   --seconds S        seconds per wrk run (5)                   BENCH_SECONDS
#   --reps R           repetitions (3)                           BENCH_REPS
#   --sections LIST    any of whole,streams,big (all three)      BENCH_SECTIONS
#   --chunks N         chunks per stream (50)                    BENCH_CHUNKS
#   --interval MS      milliseconds between chunks (20)          BENCH_INTERVAL_MS
#   --streams N        streams of the big round (9900); given alone, runs only that round
#                                                                BENCH_BIG_STREAMS
#   --big-chunks N     chunks per stream in the big round (10)   BENCH_BIG_CHUNKS
#   --big-interval MS  interval in the big round (500)           BENCH_BIG_INTERVAL_MS
#   --keep             keep the work directory (logs, configs, raw output)  BENCH_KEEP=1
# TAVRO_BINARY is the binary under test (build/tavro); TAVRO_BASELINE, if set, adds a
# "before" column. Needs nginx, wrk, taskset and a C compiler.
set -euo pipefail

caller_dir="$PWD"
cd "$(dirname "$0")/.."
source bench/whole_upstream.sh

seconds="${BENCH_SECONDS:-5}"
reps="${BENCH_REPS:-3}"
sections="${BENCH_SECTIONS:-}"
chunks="${BENCH_CHUNKS:-50}"
interval="${BENCH_INTERVAL_MS:-20}"
big_streams="${BENCH_BIG_STREAMS:-9900}"
# The big round is about holding ten thousand streams open, not about throughput: at 50
# chunks every 20 ms it would ask one core to relay half a million chunks a second.
big_chunks="${BENCH_BIG_CHUNKS:-10}"
big_interval="${BENCH_BIG_INTERVAL_MS:-500}"
keep="${BENCH_KEEP:-0}"
streams_flag=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit "${1:-2}"; }
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --reps) reps="$2"; shift ;;
    --sections) sections="$2"; shift ;;
    --chunks) chunks="$2"; shift ;;
    --interval) interval="$2"; shift ;;
    --streams) big_streams="$2"; streams_flag=1; shift ;;
    --big-chunks) big_chunks="$2"; shift ;;
    --big-interval) big_interval="$2"; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
  shift
done
if [[ -z "$sections" ]]; then
  if ((streams_flag)); then sections=big; else sections=whole,streams,big; fi
fi
for n in "$seconds" "$reps" "$chunks" "$interval" "$big_streams" "$big_chunks" "$big_interval"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive whole number: $n" >&2; exit 2; }
done
has_section() { [[ ",$sections," == *",$1,"* ]]; }

# Binaries named by the caller are taken relative to where the caller stands.
absolute() { if [[ "$1" == /* ]]; then echo "$1"; else echo "$caller_dir/$1"; fi; }
tavro_bin="$PWD/build/tavro"
[[ -n "${TAVRO_BINARY:-}" ]] && tavro_bin="$(absolute "$TAVRO_BINARY")"
baseline_bin=""
[[ -n "${TAVRO_BASELINE:-}" ]] && baseline_bin="$(absolute "$TAVRO_BASELINE")"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
for tool in wrk taskset cc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for bin in "$nginx_bin" "$tavro_bin" ${baseline_bin:+"$baseline_bin"}; do
  [[ -x "$bin" ]] || { echo "not an executable: $bin" >&2; exit 1; }
done

# Every stream through a relay is two sockets; take all the machine allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nofile="$(ulimit -n)"
[[ "$nofile" == unlimited ]] && nofile=1048576
if has_section big && ((2 * big_streams + 100 > nofile)); then
  echo "note: an open-file limit of $nofile is tight for $big_streams streams (two sockets each)" >&2
fi
sut_cpu=0
load_cpu=1
if (($(nproc) < 2)); then
  echo "note: one CPU only; load and systems under test share it" >&2
  load_cpu=0
fi
clk_tck="$(getconf CLK_TCK)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavro-bench.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "$keep" == 1 ]]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Fixed ports in a high range, skipping any that something else listens on.
port_taken() {
  if command -v ss >/dev/null; then
    [[ -n "$(ss -Htln "sport = :$1")" ]]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}
ports=()
for p in $(seq 18970 18999) $(seq 18900 18969); do
  port_taken "$p" || ports+=("$p")
  ((${#ports[@]} == 5)) && break
done
((${#ports[@]} == 5)) || { echo "no five free ports in 18900-18999" >&2; exit 1; }
whole_port="${ports[0]}" stream_port="${ports[1]}"
declare -A sut_port=([nginx]="${ports[2]}" [tavro]="${ports[3]}" [baseline]="${ports[4]}")
declare -A sut_bin=([tavro]="$tavro_bin" [baseline]="$baseline_bin")
suts=(nginx tavro)
[[ -n "$baseline_bin" ]] && suts+=(baseline)

cc -O2 -o "$work/stream_client" bench/stream_client.c
cc -O2 -o "$work/mock_stream" bench/mock_stream.c

forget_pid() {
  local keep_pids=() p
  for p in "${pids[@]}"; do [[ "$p" == "$1" ]] || keep_pids+=("$p"); done
  pids=("${keep_pids[@]}")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

nginx_common() { # dir
  cat <<CONF
daemon off; master_process off; worker_processes 1; worker_rlimit_nofile $nofile;
pid $1/nginx.pid; error_log $1/error.log warn;
CONF
}
# nginx closes connections that have not sent a request yet once fewer than a sixteenth of
# its worker_connections are free; slots beyond the open-file limit keep that from cutting
# streams while the sockets themselves are still within it.
nginx_connections=$((nofile + nofile / 8))
nginx_temps() { # dir
  echo "access_log off; client_body_temp_path $1/body; proxy_temp_path $1/proxy;"
  echo "fastcgi_temp_path $1/f; uwsgi_temp_path $1/u; scgi_temp_path $1/s;"
  echo "keepalive_requests 1000000;"
}
start_nginx() { # dir cpu -> sets started_pid
  taskset -c "$2" "$nginx_bin" -p "$1" -c "$1/nginx.conf" -e "$1/error.log" 2>>"$1/stderr" &
  started_pid=$!
  pids+=("$started_pid")
}

start_whole_upstream() {
  local dir="$work/upstream-whole"
  mkdir -p "$dir"
  write_whole_upstream "$dir" "$whole_port" "worker_rlimit_nofile $nofile;"
  start_nginx "$dir" "$load_cpu"
  wait_port "$whole_port" "$started_pid"
}
stream_upstream_pid=""
start_stream_upstream() { # chunks interval
  [[ -n "$stream_upstream_pid" ]] && stop "$stream_upstream_pid"
  taskset -c "$load_cpu" "$work/mock_stream" "$stream_port" "$1" "$2" 2>>"$work/mock_stream.log" &
  stream_upstream_pid=$!
  pids+=("$stream_upstream_pid")
  wait_port "$stream_port" "$stream_upstream_pid"
}

rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
tree_pids() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_pids "$child"; done
}
# CPU time of a process and its descendants: "ticks nanoseconds threads". Ticks (utime+stime,
# reaped children included) are 10 ms coarse, too coarse for a short round; the per-thread
# nanosecond counters are exact but forget threads that have ended.
cpu_sample() {
  local files=() p f
  for p in $(tree_pids "$1"); do
    [[ -r "/proc/$p/stat" ]] || continue
    files+=("/proc/$p/stat")
    for f in "/proc/$p/task/"*/schedstat; do [[ -r "$f" ]] && files+=("$f"); done
  done
  ((${#files[@]})) || { echo "0 0 gone"; return; } # without files awk would read stdin
  awk '
    FILENAME ~ /schedstat$/ { ns += $1; split(FILENAME, part, "/"); threads = threads part[5] ","; next }
    { sub(/.*\) /, ""); ticks += $12 + $13 + $14 + $15 }
    END { printf "%d %.0f %s\n", ticks, ns, threads }' "${files[@]}" 2>/dev/null
}
# Microseconds between two samples; the exact counters unless a thread came or went.
cpu_us() { # before after
  local t1 n1 th1 t2 n2 th2
  read -r t1 n1 th1 <<<"$1"
  read -r t2 n2 th2 <<<"$2"
  if [[ "$th1" == "$th2" && "$n2" != 0 ]]; then
    awk -v a="$n1" -v b="$n2" 'BEGIN { printf "%.0f", (b - a) / 1000 }'
  else
    awk -v a="$t1" -v b="$t2" -v hz="$clk_tck" 'BEGIN { printf "%.0f", (b - a) * 1e6 / hz }'
  fi
}

# Starts one system under test against an upstream port; sets started_pid.
declare -A tavro_runs=()
start_sut() { # sut upstream_port
  local sut="$1" up="$2" dir="$work/$1"
  mkdir -p "$dir"
  if [[ "$sut" == nginx ]]; then
    { nginx_common "$dir"
      echo "events { worker_connections $nginx_connections; }"
      echo "http { $(nginx_temps "$dir")"
      echo "  upstream up { server 127.0.0.1:$up; keepalive 64; keepalive_requests 1000000; }"
      echo "  server { listen 127.0.0.1:${sut_port[nginx]} backlog=4096;"
      echo "    location / { proxy_pass http://up; proxy_http_version 1.1;"
      echo "      proxy_set_header Connection \"\"; proxy_buffering off; } } }"
    } >"$dir/nginx.conf"
    start_nginx "$dir" "$sut_cpu"
    wait_port "${sut_port[nginx]}" "$started_pid"
  else
    local run=$((${tavro_runs[$sut]:-0} + 1))
    tavro_runs[$sut]=$run
    printf 'server:\n  port: %s\n  key: bench\nchannel:\n  - url: http://127.0.0.1:%s\n' \
      "${sut_port[$sut]}" "$up" >"$dir/config.yaml"
    # Variables from the caller's shell would override the file.
    env -u API_PORT -u CHANNEL_URL -u CHANNEL_KEY taskset -c "$sut_cpu" "${sut_bin[$sut]}" \
      "$dir/config.yaml" 2>"$dir/run$run.log" &
    started_pid=$!
    pids+=("$started_pid")
    local _
    for _ in $(seq 200); do
      grep -q '服务就绪' "$dir/run$run.log" && break
      kill -0 "$started_pid" 2>/dev/null || break
      sleep 0.05
    done
    if ! grep -q '服务就绪' "$dir/run$run.log"; then
      echo "$sut did not become ready; its log:" >&2
      tail -20 "$dir/run$run.log" >&2
      exit 1
    fi
  fi
  sleep 0.2
  record "$sut" start_rss 0 "$(rss_kb "$started_pid")"
}

results="$work/results"
: >"$results"
record() { echo "$1 $2 $3 $4" >>"$results"; } # sut metric rep value

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m","messages":[{"role":"user","content":"hi"}]}'
LUA
# Runs wrk; prints requests/s, p50 and p99 in µs, requests done, non-2xx, socket errors.
run_wrk() { # port connections duration outfile
  taskset -c "$load_cpu" wrk -t1 -c"$2" -d"$3s" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$1/v1/chat/completions" >"$4" 2>&1 || true
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000
      if (v ~ /m$/) return v * 60e6; if (v ~ /s$/) return v * 1e6; return v + 0
    }
    /^ +50%/ { p50 = us($2) } /^ +99%/ { p99 = us($2) }
    /requests in/ { done = $1 } /^Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    /Socket errors/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%.0f %.0f %.0f %d %d %d\n", rps, p50, p99, done, bad, errors }' "$4"
}

# The systems in the order of one repetition, turned by one place each repetition: the
# system that ran right after another one's stream round got better first bytes (by 15-35
# ms at 1,000 streams), so no system keeps one place.
rep_order() { # rep
  local k=$((($1 - 1) % ${#suts[@]}))
  echo "${suts[@]:k}" "${suts[@]:0:k}"
}

whole_section() {
  echo "== whole answers: wrk, ${seconds}s per run, $reps reps" >&2
  start_whole_upstream
  declare -A pid_of=()
  local sut c rep
  for sut in "${suts[@]}"; do
    start_sut "$sut" "$whole_port"
    pid_of[$sut]=$started_pid
    run_wrk "${sut_port[$sut]}" 16 1 "$work/warmup-$sut.txt" >/dev/null
  done
  for rep in $(seq "$reps"); do
    for c in 1 16 64; do
      local direct_p50=""
      if ((c == 1)); then
        read -r _ direct_p50 _ <<<"$(run_wrk "$whole_port" 1 "$seconds" "$work/wrk-direct-$rep.txt")"
        record direct w1_p50 "$rep" "$direct_p50"
      fi
      for sut in $(rep_order "$rep"); do
        local before after rps p50 p99 requests bad errors out="$work/wrk-$sut-c$c-$rep.txt"
        before="$(cpu_sample "${pid_of[$sut]}")"
        read -r rps p50 p99 requests bad errors <<<"$(run_wrk "${sut_port[$sut]}" "$c" "$seconds" "$out")"
        after="$(cpu_sample "${pid_of[$sut]}")"
        record "$sut" "w${c}_rps" "$rep" "$rps"
        record "$sut" "w${c}_p50" "$rep" "$p50"
        record "$sut" "w${c}_p99" "$rep" "$p99"
        record "$sut" "w${c}_cpu" "$rep" \
          "$(awk -v t="$(cpu_us "$before" "$after")" -v n="$requests" 'BEGIN { printf "%.1f", n ? t / n : 0 }')"
        ((c == 1)) && record "$sut" w1_added "$rep" $((p50 - direct_p50))
        if ((bad + errors > 0)); then
          echo "  $sut, $c connections, rep $rep: $bad non-2xx answers, $errors socket errors" >&2
        fi
        echo "  rep $rep, $c conn, $sut: $rps req/s, p50 ${p50}µs, p99 ${p99}µs" >&2
      done
    done
  done
  for sut in "${suts[@]}"; do stop "${pid_of[$sut]}"; done
}

# One stream round against a freshly started system, so that its memory before the round is
# that of an idle process and not what an allocator kept from earlier rounds.
stream_round() { # sut streams chunks interval metric-prefix rep
  local sut="$1" n="$2" nchunks="$3" gap="$4" key="$5" rep="$6" pid before after line
  start_sut "$sut" "$stream_port"
  pid=$started_pid
  # One stream first, so that the code a stream runs is paged in before the memory figure
  # is taken: those pages are the program's, not the streams'.
  taskset -c "$load_cpu" "$work/stream_client" --port "${sut_port[$sut]}" --streams 1 \
    --chunks "$nchunks" --timeout $((nchunks * gap / 1000 + 60)) >/dev/null 2>>"$work/stream_client.log" || true
  before="$(cpu_sample "$pid")"
  line="$(taskset -c "$load_cpu" "$work/stream_client" --port "${sut_port[$sut]}" --streams "$n" \
    --chunks "$nchunks" --pid "$pid" --timeout $((nchunks * gap / 1000 + 60)) \
    2>>"$work/stream_client.log" | grep '^RESULT' || true)"
  after="$(cpu_sample "$pid")"
  stop "$pid"
  echo "$sut $key $rep $line" >>"$work/stream_results"
  [[ -n "$line" ]] || { echo "  $sut, $n streams: no result from the client" >&2; return; }
  local -A r=()
  local kv
  for kv in ${line#RESULT }; do r[${kv%%=*}]="${kv#*=}"; done
  record "$sut" "${key}_ok" "$rep" "${r[ok]}"
  record "$sut" "${key}_ttfb50" "$rep" "${r[ttfb_p50_ms]}"
  record "$sut" "${key}_ttfb99" "$rep" "${r[ttfb_p99_ms]}"
  record "$sut" "${key}_total99" "$rep" "${r[total_p99_ms]}"
  record "$sut" "${key}_gap99" "$rep" "${r[gap_p99_ms]:-0}"
  record "$sut" "${key}_cpu" "$rep" \
    "$(awk -v t="$(cpu_us "$before" "$after")" -v n=$((n * nchunks)) 'BEGIN { printf "%.2f", t / n }')"
  record "$sut" "${key}_kb" "$rep" \
    "$(awk -v a="${r[rss_open_kb]}" -v b="${r[rss_before_kb]}" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }')"
  record "$sut" "${key}_peak" "$rep" "${r[peak_kb]}"
  record "$sut" "${key}_open" "$rep" "${r[rss_open_kb]}"
  echo "  rep $rep, $n streams, $sut: ${r[ok]} complete, ttfb p50 ${r[ttfb_p50_ms]} ms," \
    "p99 ${r[ttfb_p99_ms]} ms, total p99 ${r[total_p99_ms]} ms" >&2
}

streams_section() {
  echo "== streams: $chunks chunks every $interval ms, $reps reps" >&2
  start_stream_upstream "$chunks" "$interval"
  local rep n sut
  for rep in $(seq "$reps"); do
    for n in 100 1000; do
      for sut in $(rep_order "$rep"); do
        stream_round "$sut" "$n" "$chunks" "$interval" "s$n" "$rep"
      done
    done
  done
}

big_section() {
  echo "== big round: $big_streams streams, $big_chunks chunks every $big_interval ms" >&2
  start_stream_upstream "$big_chunks" "$big_interval"
  local sut
  for sut in "${suts[@]}"; do stream_round "$sut" "$big_streams" "$big_chunks" "$big_interval" big 1; done
}

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
has_section whole && whole_section
has_section streams && streams_section
has_section big && big_section

# Median of one metric of one system over its repetitions; empty when never measured.
median() { # sut metric
  awk -v s="$1" -v m="$2" '$1 == s && $2 == m { print $4 }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
fmt() { # value decimals
  [[ -z "$1" ]] && { echo "—"; return; }
  awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }'
}
ratio() {
  [[ -z "$1" || -z "$2" ]] && { echo "—"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "—"; else printf "%.2f", a / b }'
}
row() { # label metric decimals
  local sut nginx_value
  nginx_value="$(median nginx "$2")"
  printf '| %s |' "$1"
  for sut in "${suts[@]}"; do printf ' %s |' "$(fmt "$(median "$sut" "$2")" "$3")"; done
  for sut in "${suts[@]:1}"; do printf ' %s |' "$(ratio "$(median "$sut" "$2")" "$nginx_value")"; done
  echo
}

echo
summary="Medians of $reps reps"
has_section whole || has_section streams || summary="One round"
echo "$summary; systems under test on CPU $sut_cpu, load and upstream on CPU $load_cpu;" \
  "load average now $(cut -d' ' -f1-3 /proc/loadavg)."
echo
header="| | nginx | Tavro"
rule="|---|---:|---:"
[[ -n "$baseline_bin" ]] && { header+=" | baseline"; rule+="|---:"; }
header+=" | Tavro/nginx"
rule+="|---:"
[[ -n "$baseline_bin" ]] && { header+=" | baseline/nginx"; rule+="|---:"; }
echo "$header |"
echo "$rule|"
if has_section whole; then
  for c in 1 16 64; do
    row "whole, $c conn: requests/s" "w${c}_rps" 0
    row "whole, $c conn: p50 latency (µs)" "w${c}_p50" 0
    row "whole, $c conn: p99 latency (µs)" "w${c}_p99" 0
    row "whole, $c conn: CPU µs per request" "w${c}_cpu" 1
  done
  row "whole, 1 conn: added p50 latency vs. no proxy (µs)" w1_added 0
fi
if has_section streams; then
  for n in 100 1000; do
    row "$n streams: completed" "s${n}_ok" 0
    row "$n streams: time to first byte p50 (ms)" "s${n}_ttfb50" 2
    row "$n streams: time to first byte p99 (ms)" "s${n}_ttfb99" 2
    row "$n streams: total time p99 (ms)" "s${n}_total99" 0
    row "$n streams: gap between chunks p99 (ms)" "s${n}_gap99" 1
    row "$n streams: CPU µs per chunk" "s${n}_cpu" 2
    row "$n streams: resident KB per open stream" "s${n}_kb" 1
  done
fi
if has_section big; then
  row "$big_streams streams: completed" big_ok 0
  row "$big_streams streams: time to first byte p50 (ms)" big_ttfb50 1
  row "$big_streams streams: time to first byte p99 (ms)" big_ttfb99 1
  row "$big_streams streams: total time p99 (ms)" big_total99 0
  row "$big_streams streams: gap between chunks p99 (ms)" big_gap99 1
  row "$big_streams streams: CPU µs per chunk" big_cpu 2
  row "$big_streams streams: resident KB with all open" big_open 0
  row "$big_streams streams: peak resident KB" big_peak 0
  row "$big_streams streams: resident KB per open stream" big_kb 1
fi
row "resident KB at start" start_rss 0
echo
notes=()
has_section whole && notes+=("no proxy (wrk straight to the upstream, 1 conn): p50 $(fmt "$(median direct w1_p50)" 0) µs")
has_section streams && notes+=("streams: $chunks chunks every $interval ms, all opened at once")
has_section big && notes+=("big round: one round, $big_chunks chunks every $big_interval ms")
notes+=("nginx: worker_connections $nginx_connections, a table it allocates at start and counts in its start figure")
printf '%s\n' "${notes[@]}"

# What the systems under test complained about, beyond their start-up banner and nginx's
# note on the connection slots it was given on purpose.
for sut in "${suts[@]}"; do
  logs=("$work/$sut"/*.log)
  [[ -e "${logs[0]}" ]] || continue
  lines="$(cat "${logs[@]}" | grep -E '⚠️|✗|❌|错误|失败|\[(warn|error|crit|alert|emerg)\]' |
    grep -v -e 'worker_connections exceed open file resource limit' || true)"
  if [[ -n "$lines" ]]; then
    echo
    echo "$sut log: $(wc -l <<<"$lines") lines of note, the first:"
    head -5 <<<"$lines" | cut -c1-200
  fi
done
