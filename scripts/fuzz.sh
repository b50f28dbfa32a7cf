#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh fuzz, in build-fuzz/) and runs each one for
# the given seconds (default 60), one after another, on a copy of its seed corpus in
# fuzz/corpus/: inputs found on the way go to a temporary directory, never into the
# repository. Prints per target the executions and the coverage at the end (libFuzzer's
# cov: and ft:). Exits non-zero on any crash, sanitizer report, broken property, time-out
# or memory blow-up; the failing input is kept in build-fuzz/fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi

# Target and its largest input: enough for several chunks, events or YAML sections, small
# enough that libFuzzer spends its time on structure rather than bulk.
declare -A max_len=(
  [json_fuzz]=8192
  [request_fuzz]=4096
  [stream_fuzz]=4096
  [config_fuzz]=2048
  [convert_fuzz]=4096
  [answer_fuzz]=4096
  [request_convert_fuzz]=4096
  [tape_diff_fuzz]=8192
  [answer_diff_fuzz]=4096
  [request_diff_fuzz]=4096
)
declare -A dict=(
  [json_fuzz]=fuzz/dict/json.dict
  [request_fuzz]=fuzz/dict/request.dict
  [stream_fuzz]=fuzz/dict/json.dict
  [config_fuzz]=fuzz/dict/yaml.dict
  [convert_fuzz]=fuzz/dict/json.dict
  [answer_fuzz]=fuzz/dict/answer.dict
  [request_convert_fuzz]=fuzz/dict/json.dict
  [tape_diff_fuzz]=fuzz/dict/json.dict
  [answer_diff_fuzz]=fuzz/dict/json.dict
  [request_diff_fuzz]=fuzz/dict/preprocess.dict
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_fuzz request_fuzz stream_fuzz config_fuzz convert_fuzz answer_fuzz
  request_convert_fuzz tape_diff_fuzz answer_diff_fuzz request_diff_fuzz)
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz: unknown target $target" >&2
    exit 2
  fi
done

build_log="$(mktemp)"
if ! scripts/build.sh fuzz >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  rm -f "$build_log"
  echo "fuzz: the build failed" >&2
  exit 1
fi
rm -f "$build_log"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts=build-fuzz/fuzz/artifacts
mkdir -p "$artifacts"

failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$work/$target.log"
  rc=0
  # -close_fd_mask=2 silences the service's log (standard error); libFuzzer and the
  # sanitizers keep writing their reports to a copy of it.
  build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -dict="${dict[$target]}" -timeout=30 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 ||
    rc=$?

  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)"
  inputs="$(find "$corpus" -type f | wc -l)"
  findings="$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|tavro fuzz: property broken|SUMMARY: ' "$log" || true)"
  printf '%-20s %10s executions  %-22s %5s inputs  exit %d  findings %d\n' \
    "$target" "${execs:-?}" "${coverage:-cov: ? ft: ?}" "$inputs" "$rc" "$findings"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ] || [ -z "$execs" ]; then
    failed+=("$target")
    echo "---- $target: last lines of libFuzzer's output" >&2
    tail -n 60 "$log" >&2
    echo "---- $target: kept inputs" >&2
    ls "$artifacts" | grep "^$target-" >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no findings"
