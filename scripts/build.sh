#!/usr/bin/env bash
# Configures and builds one flavour: "release" (build/), "asan" (build-asan/,
# AddressSanitizer + UndefinedBehaviorSanitizer), "tsan" (build-tsan/, ThreadSanitizer) or
# "fuzz" (build-fuzz/, the libFuzzer targets, built with clang). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
case "$flavour" in
  release) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=ON -DTAVRO_BENCH=OFF) ;;
  tsan) dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_TSAN=ON -DTAVRO_BENCH=OFF) ;;
  fuzz) dir=build-fuzz; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF
          -DTAVRO_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: scripts/build.sh [release|asan|tsan|fuzz] [cmake options]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
