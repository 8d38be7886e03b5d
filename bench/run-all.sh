#!/usr/bin/env bash
# Runs every benchmark folder's run.sh against the release build, in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
export ZEDA_BUILD="${ZEDA_BUILD:-$PWD/build/release}"
status=0
for script in bench/*/run.sh; do
    [[ -x "$script" ]] || continue
    echo "== $script"
    "$script" || status=1
done
exit $status
