#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts Tavro.
# With no arguments it uses config.yaml, created from config.example.yaml on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/build.sh release

if [ $# -eq 0 ] && [ ! -e config.yaml ]; then
  cp config.example.yaml config.yaml
  echo "run: created config.yaml from config.example.yaml; edit it to add your channels" >&2
fi
exec build/tavro "$@"
