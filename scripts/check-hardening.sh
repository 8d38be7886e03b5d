#!/usr/bin/env bash
# Checks with Debian's hardening-check (devscripts) that every program,
# library and module of an optimised build is hardened: fortified calls,
# stack protector, PIE, full RELRO (read-only relocations, immediate
# binding).
#
#   scripts/check-hardening.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
"$root/scripts/install-deps.sh" hardening

shopt -s nullglob
files=("$build"/bin/zeda-webapi "$build"/lib/*.so "$build"/lib/zeda-webapi/modules/*.so)
[[ -x "$build/bin/zeda-webapi" ]] || { echo "check-hardening: $build/bin/zeda-webapi missing (make release)" >&2; exit 1; }
# Control-flow protection is built (-fcf-protection) but not judged: Debian
# 12's hardening-check reports "no" for every program, Debian's own ones
# included. An "unknown" (nothing there to protect) is no failure.
hardening-check --nocfprotection "${files[@]}" >"$build/hardening-check.txt" 2>&1 || true
# "only unprotected functions found" means a file calls none of the C
# library's functions with a size the compiler could check, not that it
# was built without fortification: those files pass when every source of
# the build was compiled with -D_FORTIFY_SOURCE=2 (compile_commands.json).
optimised=$(grep -c -- '"command": .*-O' "$build/compile_commands.json" || true)
fortified=$(grep -c -- '"command": .*-D_FORTIFY_SOURCE=2' "$build/compile_commands.json" || true)
failures=$(grep ': no' "$build/hardening-check.txt" | grep -v '(ignored)' || true)
if [[ "$optimised" -gt 0 && "$fortified" -eq "$optimised" ]]; then
    failures=$(grep -v 'Fortify Source functions: no, only unprotected functions found!' <<<"$failures" || true)
fi
if [[ -z "$failures" ]]; then
    echo "check-hardening: ${#files[@]} files hardened, $fortified of $optimised sources fortified (report in $build/hardening-check.txt)"
else
    grep -E '^[^ ]|: no' "$build/hardening-check.txt" | grep -B1 ': no' | grep -v '^--$' >&2 || true
    echo "check-hardening: some files are not hardened (report in $build/hardening-check.txt)" >&2
    exit 1
fi
