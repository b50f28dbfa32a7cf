#!/usr/bin/env bash
# Configures and builds one flavour: "release" (build/) or "asan" (build-asan/,
# AddressSanitizer + UndefinedBehaviorSanitizer). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
case "$flavour" in
  release) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=ON -DTAVRO_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [release|asan] [cmake options]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
