#!/usr/bin/env bash
# The List API's page latency through `zeda-webapi serve` for folders of
# 1,000 and 10,000 files, side by side in one run with nginx serving the
# very same JSON bytes from a file, under wrk at concurrency 1. Both close
# the connection after each reply, as in bench/server. Also the time of a
# visitor paging through all of the large folder, page after page.
# Needs root: the link's owner is a system user made for the run.
# Env: ZEDA_BUILD (release build dir), ZEDA_BENCH_SECONDS (per run, default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${ZEDA_BUILD:-$PWD/build/release}"
seconds="${ZEDA_BENCH_SECONDS:-5}"
webapi="$build/bin/zeda-webapi"
modules="$build/lib/zeda-webapi/modules"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
skip() { echo "bench/listing: skipped: $*" >&2; exit 0; }
source bench/serve-helpers.sh

[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner's user"
for need in "$webapi" "$modules/ZEDA.FolderSharing.List.so" "$nginx_bin"; do
    [[ -e "$need" ]] || { echo "bench/listing: missing $need (make bench builds it)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "bench/listing: wrk is not installed" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
owner="zlistbench$$"
service="zlistsvc$$"  # serve's fronts run as it
nginx_pid=""
cleanup() {
    serve_stop
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service" || skip "useradd failed"

mkdir -p "$work/photos/f1" "$work/photos/f1000" "$work/photos/f10000"
for n in 1 1000 10000; do
    (cd "$work/photos/f$n" && seq -f "img_%g.jpg" 1 "$n" | xargs touch)
done
chmod -R a+rX "$work/photos"

config="$work/zeda-webapi.toml"
cat >"$config" <<TOML
data_dir = "$work/data"
[server]
user = "$service"
access_log = "$work/access.log"
TOML
"$webapi" --config "$config" folder add bench "$work/photos" --grant "$owner:ro" >/dev/null
link="$("$webapi" --config "$config" link create --owner "$owner" --path /bench | head -1)"
serve_start "$work" --config "$config" --modules "$modules" ||
    { echo "bench/listing: serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
port=$serve_port

page_url() {  # folder offset
    echo "http://127.0.0.1:$port/webapi?api=ZEDA.FolderSharing.List&version=1&method=list&_sharing_id=$link&path=/bench/$1&offset=$2&limit=200"
}

mkdir -p "$work/www" "$work/nginx-temp"
for n in 1 1000 10000; do
    curl -sf "$(page_url "f$n" $((n / 2)))" >"$work/www/f$n.json"
    grep -q '"success":true' "$work/www/f$n.json" || { echo "bench/listing: listing failed" >&2; exit 1; }
done
chmod -R a+rX "$work/www"

nginx_port=""
for candidate in 18191 18192 28191 28192; do
    cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
$(nginx_temp_paths "$work")
    keepalive_timeout 0;
    server { listen 127.0.0.1:$candidate; root $work/www; default_type application/json; }
}
NGINX
    "$nginx_bin" -c "$work/nginx.conf" 2>>"$work/nginx-error.log" &
    nginx_pid=$!
    for _ in $(seq 30); do
        curl -sf "http://127.0.0.1:$candidate/f1000.json" >/dev/null 2>&1 && { nginx_port=$candidate; break 2; }
        sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
done
[[ -n "$nginx_port" ]] || { echo "bench/listing: nginx did not start" >&2; exit 1; }

# wrk's p50 in milliseconds.
p50_ms() {
    wrk -t1 -c1 -d"${seconds}s" --latency -H "Connection: close" "$1" |
        awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub("us", "", v); v /= 1000 } else if (v ~ /ms$/) { sub("ms", "", v) } else if (v ~ /s$/) { sub("s", "", v); v *= 1000 } print v }'
}

printf 'bench/listing: %s s per run, page of 200 entries, c=1\n' "$seconds"
printf '%-7s %-14s %12s %12s %8s\n' "files" "page" "ours p50 ms" "nginx p50 ms" "ratio"
for n in 1 1000 10000; do
    for offset in 0 $((n / 2)); do
        curl -sf "$(page_url "f$n" "$offset")" >/dev/null  # the listing is made once, before the timing
        ours="$(p50_ms "$(page_url "f$n" "$offset")")"
        ref="$(p50_ms "http://127.0.0.1:$nginx_port/f$n.json")"
        awk -v n="$n" -v off="$offset" -v o="$ours" -v r="$ref" \
            'BEGIN { printf "%-7s %-14s %12.3f %12.3f %8.1f\n", n, "offset " off, o, r, (r > 0 ? o / r : 0) }'
    done
done

# A visitor paging through the whole large folder, with the token of the
# first page, in one client that asks for page after page.
first="$(curl -sf "$(page_url f10000 0)")"
token="$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$first")"
urls=()
for offset in $(seq 0 200 9800); do
    urls+=("$(page_url f10000 "$offset")&token=$token")
done
start=$(date +%s.%N)
curl -sf "${urls[@]}" >"$work/pages.json"
end=$(date +%s.%N)
pages="$(grep -o '"success":true' "$work/pages.json" | wc -l)"
awk -v s="$start" -v e="$end" -v p="$pages" \
    'BEGIN { printf "all %d pages of 10,000 files, one after another: %.0f ms\n", p, (e - s) * 1000 }'
