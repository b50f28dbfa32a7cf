#!/usr/bin/env bash
# Runs the client SDK tests (official openai and @anthropic-ai/sdk packages, versions
# pinned in package-lock.json) against build/tavro, or the binary named by TAVRO_BINARY.
# Extra arguments go to node's test runner.
set -euo pipefail
cd "$(dirname "$0")"

npm ci --no-audit --no-fund --loglevel=error >/dev/null
exec node --test "$@" ./*.test.mjs
