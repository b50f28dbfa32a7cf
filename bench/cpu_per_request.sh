#!/usr/bin/env bash
# CPU time per whole-answer request of several Tavro builds, in many interleaved rounds: the
# figure to trust when two builds differ by a few per cent, which the throughput of a short
# wrk run on a shared machine does not show (its rounds spread by ±10%). Each build runs as
# its own process pinned to CPU 0 (all started at once, loaded one at a time); wrk and the
# upstream (nginx with the fixed answer of bench/side_by_side.sh) share CPU 1. A round gives
# every build one wrk run per connection count, the order of the builds turning by one place
# each round; CPU time is utime+stime of the whole process from /proc/<pid>/stat, and the
# exact per-thread counters of /proc/<pid>/task/*/schedstat when no thread came or went.
#
# Usage: bench/cpu_per_request.sh [options] LABEL=BINARY [LABEL=BINARY ...]
#   --rounds N     rounds (9)                           BENCH_ROUNDS
#   --seconds S    seconds per wrk run (3)              BENCH_SECONDS
#   --conns LIST   connection counts (16,64)            BENCH_CONNS
#   --keep         keep the work directory              BENCH_KEEP=1
# Prints, per connection count and build, the median, lowest and highest CPU µs per request
# and requests/s over the rounds, and each build's median against the first build's; the
# raw figures of every run go to stderr as they come.
set -euo pipefail

caller_dir="$PWD"
cd "$(dirname "$0")/.."
source bench/whole_upstream.sh

rounds="${BENCH_ROUNDS:-9}"
seconds="${BENCH_SECONDS:-3}"
conns="${BENCH_CONNS:-16,64}"
keep="${BENCH_KEEP:-0}"
labels=()
declare -A bin_of=()
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit "${1:-2}"; }
while (($#)); do
  case "$1" in
    --rounds) rounds="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --conns) conns="$2"; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage 0 ;;
    *=*)
      label="${1%%=*}" bin="${1#*=}"
      [[ "$bin" == /* ]] || bin="$caller_dir/$bin"
      [[ -x "$bin" ]] || { echo "not an executable: $bin" >&2; exit 1; }
      [[ "$label" =~ ^[A-Za-z0-9_.-]+$ && -z "${bin_of[$label]:-}" ]] ||
        { echo "bad or repeated label: $label" >&2; exit 2; }
      labels+=("$label")
      bin_of[$label]="$bin"
      ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
  shift
done
((${#labels[@]})) || usage
for n in "$rounds" "$seconds" ${conns//,/ }; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive whole number: $n" >&2; exit 2; }
done
for tool in wrk taskset nginx; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
sut_cpu=0
load_cpu=1
clk_tck="$(getconf CLK_TCK)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavro-cpu.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "$keep" == 1 ]]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_taken() { [[ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]]; }
ports=()
for p in $(seq 18800 18899); do
  port_taken "$p" || ports+=("$p")
  ((${#ports[@]} == ${#labels[@]} + 1)) && break
done
((${#ports[@]} == ${#labels[@]} + 1)) || { echo "not enough free ports in 18800-18899" >&2; exit 1; }
up_port="${ports[0]}"

mkdir -p "$work/upstream"
write_whole_upstream "$work/upstream" "$up_port"
taskset -c "$load_cpu" "$nginx_bin" -p "$work/upstream" -c "$work/upstream/nginx.conf" \
  -e "$work/upstream/error.log" 2>>"$work/upstream/stderr" &
pids+=($!)
wait_port "$up_port" $!

declare -A pid_of=() port_of=()
i=1
for label in "${labels[@]}"; do
  port_of[$label]="${ports[i]}"
  i=$((i + 1))
  mkdir -p "$work/$label"
  printf 'server:\n  port: %s\n  key: bench\nchannel:\n  - url: http://127.0.0.1:%s\n' \
    "${port_of[$label]}" "$up_port" >"$work/$label/config.yaml"
  env -u API_PORT -u CHANNEL_URL -u CHANNEL_KEY taskset -c "$sut_cpu" "${bin_of[$label]}" \
    "$work/$label/config.yaml" 2>"$work/$label/run.log" &
  pid_of[$label]=$!
  pids+=($!)
  wait_port "${port_of[$label]}" "${pid_of[$label]}"
done

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m","messages":[{"role":"user","content":"hi"}]}'
LUA
# Prints "requests failures" of one wrk run.
run_wrk() { # port connections seconds outfile
  taskset -c "$load_cpu" wrk -t1 -c"$2" -d"$3s" -s "$work/post.lua" \
    "http://127.0.0.1:$1/v1/chat/completions" >"$4" 2>&1 || true
  awk '/requests in/ { done = $1 } /Non-2xx/ { bad += $NF }
    /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%d %d\n", done, bad }' "$4"
}
# "ticks nanoseconds threads" of one process: utime+stime, and the per-thread counters.
cpu_sample() { # pid
  local files=("/proc/$1/stat") f
  for f in "/proc/$1/task/"*/schedstat; do [[ -r "$f" ]] && files+=("$f"); done
  awk '
    FILENAME ~ /schedstat$/ { ns += $1; split(FILENAME, part, "/"); threads = threads part[5] ","; next }
    { sub(/.*\) /, ""); ticks += $12 + $13 }
    END { printf "%d %.0f %s\n", ticks, ns, threads }' "${files[@]}"
}
cpu_us() { # before after
  local t1 n1 th1 t2 n2 th2
  read -r t1 n1 th1 <<<"$1"
  read -r t2 n2 th2 <<<"$2"
  if [[ "$th1" == "$th2" ]]; then
    awk -v a="$n1" -v b="$n2" 'BEGIN { printf "%.0f", (b - a) / 1000 }'
  else
    awk -v a="$t1" -v b="$t2" -v hz="$clk_tck" 'BEGIN { printf "%.0f", (b - a) * 1e6 / hz }'
  fi
}

results="$work/results"
: >"$results"
for label in "${labels[@]}"; do run_wrk "${port_of[$label]}" 16 1 "$work/warmup.txt" >/dev/null; done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for round in $(seq "$rounds"); do
  k=$(((round - 1) % ${#labels[@]}))
  order=("${labels[@]:k}" "${labels[@]:0:k}")
  for c in ${conns//,/ }; do
    for label in "${order[@]}"; do
      before="$(cpu_sample "${pid_of[$label]}")"
      read -r requests bad <<<"$(run_wrk "${port_of[$label]}" "$c" "$seconds" "$work/wrk.txt")"
      after="$(cpu_sample "${pid_of[$label]}")"
      us="$(cpu_us "$before" "$after")"
      ((requests > 0)) || { echo "no requests answered by $label" >&2; exit 1; }
      ((bad == 0)) || echo "  $label, $c conn, round $round: $bad failures" >&2
      per="$(awk -v t="$us" -v n="$requests" 'BEGIN { printf "%.3f", t / n }')"
      rps="$(awk -v n="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')"
      echo "$label $c $round $per $rps" >>"$results"
      echo "  round $round, $c conn, $label: $per µs/request, $rps req/s" >&2
    done
  done
done

# "median lowest highest" of one column of one build at one connection count.
stats() { # label conns column
  awk -v l="$1" -v c="$2" -v col="$3" '$1 == l && $2 == c { print $col }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s %s %s\n", m, v[1], v[NR] }'
}
# Median over the rounds of a build's figure against the first build's in the same round:
# drift of the machine between rounds cancels out of it.
paired() { # label conns
  awk -v l="$1" -v f="${labels[0]}" -v c="$2" '$2 == c && $1 == f { base[$3] = $4 }
    $2 == c && $1 == l { mine[$3] = $4 }
    END { for (r in mine) print (mine[r] / base[r] - 1) * 100 }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
echo "$rounds interleaved rounds of ${seconds} s per build and connection count; builds on CPU $sut_cpu," \
  "wrk and upstream on CPU $load_cpu; load average now $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| conn | build | CPU µs/request: median | lowest | highest | vs ${labels[0]} | paired | requests/s: median | lowest | highest |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for c in ${conns//,/ }; do
  read -r first _ <<<"$(stats "${labels[0]}" "$c" 4)"
  for label in "${labels[@]}"; do
    read -r m lo hi <<<"$(stats "$label" "$c" 4)"
    read -r rm rlo rhi <<<"$(stats "$label" "$c" 5)"
    printf '| %s | %s | %.2f | %.2f | %.2f | %+.1f%% | %+.1f%% | %.0f | %.0f | %.0f |\n' "$c" \
      "$label" "$m" "$lo" "$hi" "$(awk -v a="$m" -v b="$first" 'BEGIN { print (a / b - 1) * 100 }')" \
      "$(paired "$label" "$c")" "$rm" "$rlo" "$rhi"
  done
done
