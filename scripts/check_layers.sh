#!/usr/bin/env bash
# Fails when a source file includes a header from a folder its own may not reach. Each
# folder of src/ is one library, and the folders it may include from are the libraries it
# links (CMakeLists.txt) — the same table as in docs/architecture.md:
#
#   common   -
#   json     common
#   config   common json
#   http     common
#   response common json config
#   relay    common json config http response
#   front    common json config http response relay
#
# main.cpp sits above them all, and "tavro/" (headers generated at build time) belongs to
# no folder.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A reaches=(
  [common]=""
  [json]="common"
  [config]="common json"
  [http]="common"
  [response]="common json config"
  [relay]="common json config http response"
  [front]="common json config http response relay"
)

status=0
for dir in "${!reaches[@]}"; do
  for file in src/"$dir"/*.{hpp,cpp}; do
    [ -e "$file" ] || continue
    while IFS=: read -r line target; do
      [ "$target" = "$dir" ] || [ -z "${reaches[$target]+set}" ] && continue
      if [[ " ${reaches[$dir]} " != *" $target "* ]]; then
        echo "$file:$line: $dir/ may not include from $target/" >&2
        status=1
      fi
    done < <(grep -no '^#include "[a-z_]*/' "$file" | sed 's/#include "//; s/\/$//')
  done
done
if ((status == 0)); then echo "layers: every include stays within its folder's reach"; fi
exit $status
