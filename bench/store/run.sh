#!/usr/bin/env bash
# Admission's cost with each store, through `zeda-webapi serve`: cache hits
# per second at concurrency 15 with a PostgreSQL store (a local server made
# for the run) against the same with the SQLite file, measured in turns in
# the same run. Every hit admits its link through the store: the link's row,
# the folders' change counter with it, and the owner's account.
# Skips with a message until the server and the thumbnail module are built.
# Needs root: the link's owner is a system user made for the run, and the
# PostgreSQL server runs as the postgres account.
# Env: ZEDA_BUILD, ZEDA_BENCH_REPS (turns, default 3), ZEDA_BENCH_SECONDS
# (per wrk run, default 5).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ZEDA_BUILD:-$root/build/release}"
reps="${ZEDA_BENCH_REPS:-3}"
seconds="${ZEDA_BENCH_SECONDS:-5}"
webapi="$build/bin/zeda-webapi"
module="$build/lib/zeda-webapi/modules/ZEDA.FolderSharing.Thumb.so"
pgbin=/usr/lib/postgresql/15/bin

echo "== admission through each store"
skip() { echo "skipped: $*"; exit 0; }
source "$root/bench/serve-helpers.sh"
[[ -x "$webapi" ]] || skip "$webapi is not built yet"
[[ -e "$module" ]] || skip "$module is not built yet"
[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner's user"
[[ -x "$pgbin/initdb" ]] || skip "PostgreSQL 15 is not installed (postgresql-15)"
for tool in curl wrk ffmpeg python3; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

work="$(mktemp -d)"
chmod 755 "$work"
owner="zstbench$$"
service="zstsvc$$"  # serve's fronts run as it
cleanup() {
    serve_stop
    [[ -d "$work/pg" ]] && runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1 || true
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service" || skip "useradd failed"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$work/photos"
chmod 755 "$work/photos"
ffmpeg -loglevel error -f lavfi -i "testsrc=s=1600x1200" -frames:v 1 "$work/photos/photo.jpg"
chmod 644 "$work/photos/photo.jpg"

# The PostgreSQL server, as a local one would run: defaults, but its own
# port and socket folder.
mkdir -p "$work/pg-socket"
chown postgres "$work" "$work/pg-socket"
pgport="$(free_port)"
runuser -u postgres -- "$pgbin/initdb" -D "$work/pg" -U zeda --auth=trust -E UTF8 >/dev/null ||
    skip "initdb failed"
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w \
    -o "-p $pgport -k $work/pg-socket -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null ||
    skip "PostgreSQL did not start: $(tail -3 "$work/pg.log")"

declare -A link
for store in sqlite postgres; do
    mkdir -p "$work/$store"
    chmod 711 "$work/$store"
    config="$work/$store.toml"
    printf 'data_dir = "%s"\n[server]\nuser = "%s"\naccess_log = "%s"\n' "$work/$store" "$service" "$work/$store/access.log" >"$config"
    if [[ $store == postgres ]]; then
        printf '[store]\nurl = "postgresql://zeda@127.0.0.1:%s/postgres"\n' "$pgport" >>"$config"
    fi
    "$webapi" --config "$config" store migrate >/dev/null || skip "store migrate failed ($store)"
    "$webapi" --config "$config" folder add bench "$work/photos" --grant "$owner:ro" >/dev/null ||
        skip "folder add failed ($store)"
    link[$store]="$("$webapi" --config "$config" link create --owner "$owner" --path /bench | head -n 1)"
done

start_server() {  # start_server STORE: sets port
    serve_stop
    serve_start "$work" --config "$work/$1.toml" || skip "zeda-webapi serve did not start: $(head -3 "$work/serve.err")"
    port=$serve_port
}
url() { echo "http://127.0.0.1:$port/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&size=small&path=/bench/photo.jpg&_sharing_id=${link[$1]}"; }
rps() { wrk -t"$(wrk_threads 15)" -c15 -d"${seconds}s" -H "Connection: close" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
median() { sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)]}'; }

declare -A runs
for ((turn = 0; turn < reps; ++turn)); do
    for store in sqlite postgres; do
        start_server "$store"
        type="$(curl -s -o /dev/null -w '%{content_type}' "$(url "$store")")"
        [[ "$type" == image/jpeg ]] || skip "$store: the server answered '$type', not a thumbnail"
        runs[$store]+="$(rps "$(url "$store")") "
    done
done
serve_stop
sqlite="$(tr ' ' '\n' <<<"${runs[sqlite]}" | grep . | median)"
postgres="$(tr ' ' '\n' <<<"${runs[postgres]}" | grep . | median)"
echo "-- cache hits per second at concurrency 15, median of $reps turns (each run: ${runs[sqlite]}/ ${runs[postgres]})"
printf '%-12s %10s\n%-12s %10s\n' sqlite "$sqlite" postgresql "$postgres"
awk -v p="$postgres" -v s="$sqlite" 'BEGIN {printf "%-12s %10.2f   (PostgreSQL against SQLite)\n", "ratio", p / s}'
