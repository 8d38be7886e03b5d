#!/usr/bin/env bash
# Cache hits of two builds of `zeda-webapi serve` side by side: both serve
# the same thumbnail through a link of the same owner at once, and wrk runs
# against each in turns (keep-alive at c=1, 15 and 64, Connection: close at
# 15), round after round, so that the machine's drift falls on both alike.
# Usage (root): bench/server/versus.sh OLD_BUILD NEW_BUILD, each a release
# build folder (build/release of a checkout). Env: ZEDA_BENCH_SECONDS (per
# wrk run, default 3), ZEDA_BENCH_ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${ZEDA_BENCH_SECONDS:-3}"
rounds="${ZEDA_BENCH_ROUNDS:-3}"
skip() { echo "bench/server/versus: skipped: $*"; exit 0; }
[[ $# -eq 2 ]] || { echo "usage: $0 OLD_BUILD NEW_BUILD" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner and the service account"
for tool in wrk curl ffmpeg; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
source bench/serve-helpers.sh
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
chmod 755 "$work"
owner="zv$$own"
service="zv$$svc"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        { kill "$pid" && wait "$pid"; } 2>/dev/null || true
    done
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=2400x1600 -frames:v 1 -q:v 3 "$work/photo.jpg"

# start NAME BUILD: serve of BUILD on a free port; its hit's URL in $work/NAME/url.
start() {
    local name=$1 build=$2 here="$work/$1" webapi="$2/bin/zeda-webapi"
    [[ -x "$webapi" ]] || { echo "bench/server/versus: no $webapi" >&2; exit 1; }
    mkdir -p "$here/share"
    chmod 755 "$here" "$here/share"
    install -m 644 "$work/photo.jpg" "$here/share/photo.jpg"
    cat >"$here/zeda-webapi.toml" <<TOML
data_dir = "$here/data"
[server]
user = "$service"
access_log = "$here/access.log"
max_connections = 20000
max_connections_per_address = 128
TOML
    "$webapi" --config "$here/zeda-webapi.toml" folder add bench "$here/share" --grant "$owner:ro" >/dev/null
    local id
    id="$("$webapi" --config "$here/zeda-webapi.toml" link create --owner "$owner" --path /bench 2>/dev/null |
        grep -oE '[A-Za-z0-9_-]{16,}' | head -1)"
    serve_start "$here" --config "$here/zeda-webapi.toml" --modules "$build/lib/zeda-webapi/modules" ||
        { echo "bench/server/versus: $name did not start" >&2; cat "$here/serve.err" >&2; exit 1; }
    pids+=("$serve_pid")
    local url="http://127.0.0.1:$serve_port/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get&path=%2Fbench%2Fphoto.jpg&_sharing_id=$id"
    curl -sf -o /dev/null "$url" && curl -sf -o /dev/null "$url"  # a hit from here on
    echo "$url" >"$here/url"
}
start old "$1"
start new "$2"

# once CONNECTIONS URL [HEADER]: "req/s p50" of one wrk run.
once() {
    local connections=$1 url=$2 threads
    threads="$(wrk_threads "$connections")"
    local args=(-t"$threads" -c"$connections" -d"${seconds}s" --latency)
    [[ -n "${3:-}" ]] && args+=(-H "$3")
    wrk "${args[@]}" "$url" | awk '/^Requests\/sec:/ {r = $2} $1 == "50%" {p = $2} END {printf "%s %s", r, p}'
}
printf '%-6s %-4s %-11s %12s %9s %12s %9s %7s\n' round c mode "old req/s" "old p50" "new req/s" "new p50" ratio
for round in $(seq "$rounds"); do
    for case in "1 keep-alive" "15 keep-alive" "64 keep-alive" "15 close"; do
        read -r connections mode <<<"$case"
        header=""
        [[ $mode == close ]] && header="Connection: close"
        read -r o_rps o_p50 <<<"$(once "$connections" "$(cat "$work/old/url")" "$header")"
        read -r n_rps n_p50 <<<"$(once "$connections" "$(cat "$work/new/url")" "$header")"
        awk -v r="$round" -v c="$connections" -v m="$mode" -v a="$o_rps" -v b="$o_p50" -v x="$n_rps" -v y="$n_p50" \
            'BEGIN { printf "%-6s %-4s %-11s %12s %9s %12s %9s %7.2f\n", r, c, m, a, b, x, y, (a > 0 ? x / a : 0) }'
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
