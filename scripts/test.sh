#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the layering of src/, builds, and
# runs every test suite: unit and end-to-end tests and the client SDK tests on the release
# build; the unit and end-to-end tests again on an ASan + UBSan build and on a
# ThreadSanitizer build; then each libFuzzer target briefly on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/format.sh --check
scripts/check_layers.sh

scripts/build.sh release
(cd build && ctest --output-on-failure -j 2)
# The official client SDKs against the release binary.
TAVRO_BINARY="$PWD/build/tavro" tests/clients/run.sh

scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j 2)

scripts/build.sh tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure -j 2)

scripts/fuzz.sh "${TAVRO_FUZZ_SECONDS:-10}"
