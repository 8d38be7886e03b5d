#!/usr/bin/env bash
# Cache hits of `zeda-webapi serve` (a real thumbnail through a sharing
# link, run by a worker of the link's owner) side by side in one run with
# nginx serving the same JPEG bytes as a static file:
#   - hits per second and latency under wrk with keep-alive on both sides at
#     concurrency 1, 15 and 64, and without keep-alive at 15; with
#     keep-alive also relay-floor, the same hand-off from front to worker and
#     back with nothing checked (and with 50 us of a worker's CPU per hit):
#     the most serve's hits could reach on this machine;
#   - 10,000 idle keep-alive connections held open: the server still answers;
#   - slowloris: 2,000 idle connections and 500 that send a header byte per
#     second, held for 20 s, from many loopback addresses: another client's
#     cache hits against the same client without the attack, and the fronts'
#     memory.
# Needs root: the link's owner and serve's service account are system users
# made for the run. Env: ZEDA_BUILD (release build dir), ZEDA_BENCH_SECONDS
# (per wrk run, default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
here="$PWD/bench/server"
build="${ZEDA_BUILD:-$PWD/build/release}"
seconds="${ZEDA_BENCH_SECONDS:-5}"
webapi="$build/bin/zeda-webapi"
modules="$build/lib/zeda-webapi/modules"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

skip() { echo "bench/server: skipped: $*"; exit 0; }
source bench/serve-helpers.sh
[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner and the service account"
for need in "$webapi" "$modules/ZEDA.FolderSharing.Thumb.so" "$nginx_bin"; do
    [[ -e "$need" ]] || { echo "bench/server: missing $need (make bench builds it)" >&2; exit 1; }
done
for tool in wrk curl node ffmpeg; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
ulimit -n "$(ulimit -Hn)"  # 10,000 connections and more

work="$(mktemp -d)"
chmod 755 "$work"
owner="zb$$own"
service="zb$$svc"
nginx_pid=""
relay_pids=()
cleanup() {
    serve_stop
    # Each kill and wait may fail (a process already gone, one ended by the
    # signal): the rest of the cleanup must run all the same.
    for pid in "${relay_pids[@]}" "$nginx_pid"; do
        [[ -n "$pid" ]] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [[ -n "${hold_pid:-}" ]] && { kill "$hold_pid" 2>/dev/null || true; }
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service"

# --- ours ---------------------------------------------------------------
mkdir -p "$work/share"
chmod 755 "$work/share"
ffmpeg -loglevel error -f lavfi -i testsrc2=size=2400x1600 -frames:v 1 -q:v 3 "$work/share/photo.jpg"
chmod 644 "$work/share/photo.jpg"
config="$work/zeda-webapi.toml"
cat >"$config" <<TOML
data_dir = "$work/data"
[server]
user = "$service"
access_log = "$work/access.log"
# wrk opens all its connections from one address.
max_connections = 20000
max_connections_per_address = 128
TOML
"$webapi" --config "$config" folder add bench "$work/share" --grant "$owner:ro" >/dev/null
link="$("$webapi" --config "$config" link create --owner "$owner" --path /bench)"
id="$(grep -oE '[A-Za-z0-9_-]{16,}' <<<"$link" | head -1)"
serve_start "$work" --config "$config" --modules "$modules" ||
    { echo "bench/server: zeda-webapi did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
port=$serve_port
hit_path="/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get&path=%2Fbench%2Fphoto.jpg&_sharing_id=$id"
ours_url="http://127.0.0.1:$port$hit_path"
mkdir -p "$work/www" "$work/nginx-temp"
curl -sf -o "$work/www/thumb.jpg" "$ours_url" || { echo "bench/server: the thumbnail request failed" >&2; exit 1; }
chmod 644 "$work/www/thumb.jpg"
curl -sf -o /dev/null "$ours_url"  # a hit from here on

# --- nginx --------------------------------------------------------------
# Free ports: a server left on a fixed one would be measured in nginx's place.
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log $work/nginx-access.log;
$(nginx_temp_paths "$work")
    keepalive_requests 1000000;
    sendfile on;
    server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
NGINX
"$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>>"$work/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/thumb.jpg" && break
    sleep 0.1
done
nginx_url="http://127.0.0.1:$nginx_port/thumb.jpg"

# --- the hand-off alone -------------------------------------------------
# relay-floor: serve's fronts and workers (as many of each) handing the
# same bytes over with nothing checked, and with a worker's CPU per hit
# spent instead of the checks: what this machine leaves for serve's hits.
relay_fronts=$(( $(nproc) / 4 > 0 ? $(nproc) / 4 : 1 ))
relay_workers=$(( 30 / relay_fronts ))
relay_url=()
for work_us in 0 50; do
    relay_port="$(free_port)"
    "$build/bin/relay-floor" "$relay_port" "$relay_fronts" "$relay_workers" "$work/www/thumb.jpg" "$work_us" &
    relay_pids+=($!)
    relay_url+=("http://127.0.0.1:$relay_port/thumb.jpg")
    for _ in $(seq 50); do curl -sf -o /dev/null "${relay_url[-1]}" && break; sleep 0.1; done
done

# --- measure ------------------------------------------------------------
# wrk's text: "Requests/sec: N" and the --latency percentiles (in ms).
to_ms() { awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }' <<<"$1"; }
measure() {
    local connections=$1 url=$2 extra=${3:-} out
    local threads
    threads="$(wrk_threads "$connections")"
    if [[ -n "$extra" ]]; then
        out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "$extra" "$url")"
    else
        out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url")"
    fi
    local rps p50 p99 errors
    rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
    errors="$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)"
    printf '%s %s %s %s\n' "$rps" "$p50" "$p99" "${errors:-none}"
}
row() { printf '%-16s %-4s %-12s %10s %9s %9s  %s\n' "$@"; }

printf 'bench/server: cache hits of a %s-byte thumbnail, %s s per run, %s cores\n' \
    "$(stat -c %s "$work/www/thumb.jpg")" "$seconds" "$(nproc)"
row "connections" "c" "server" "req/s" "p50 ms" "p99 ms" "errors"
for mode in keep-alive close; do
    for connections in 1 15 64; do
        [[ $mode == close && $connections != 15 ]] && continue
        header=""
        [[ $mode == close ]] && header="Connection: close"
        read -r o_rps o_p50 o_p99 o_err <<<"$(measure "$connections" "$ours_url" "$header")"
        read -r n_rps n_p50 n_p99 n_err <<<"$(measure "$connections" "$nginx_url" "$header")"
        row "$mode" "$connections" "zeda-webapi" "$o_rps" "$o_p50" "$o_p99" "$o_err"
        row "$mode" "$connections" "nginx" "$n_rps" "$n_p50" "$n_p99" "$n_err"
        awk -v o="$o_rps" -v n="$n_rps" -v m="$mode" -v c="$connections" \
            'BEGIN { if (n > 0) printf "%-16s %-4s %-12s %10.3f  (zeda-webapi / nginx)\n", m, c, "ratio", o / n }'
        [[ $mode == close ]] && continue  # relay-floor keeps every connection
        read -r f_rps f_p50 f_p99 f_err <<<"$(measure "$connections" "${relay_url[0]}")"
        read -r w_rps w_p50 w_p99 w_err <<<"$(measure "$connections" "${relay_url[1]}")"
        row "$mode" "$connections" "relay-floor" "$f_rps" "$f_p50" "$f_p99" "$f_err"
        row "$mode" "$connections" "relay+50us" "$w_rps" "$w_p50" "$w_p99" "$w_err"
        awk -v f="$f_rps" -v w="$w_rps" -v n="$n_rps" -v m="$mode" -v c="$connections" \
            'BEGIN { if (n > 0) printf "%-16s %-4s %-12s %10.3f %9.3f  (relay-floor, relay+50us / nginx)\n", m, c, "ratio", f / n, w / n }'
    done
done

fronts_rss_mb() {
    local total=0 pid
    for pid in $(pgrep -P "$serve_pid"); do
        [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == zeda-front ]] || continue
        total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
    done
    awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}
# Starts hold-connections.mjs and waits until it holds them.
hold() {
    node "$here/hold-connections.mjs" "$port" "$hit_path" "$@" >"$work/hold.out" 2>&1 &
    hold_pid=$!
    for _ in $(seq 600); do
        grep -q "^held:" "$work/hold.out" && return 0
        sleep 0.1
    done
    echo "bench/server: the connections were not held: $(cat "$work/hold.out")" >&2
    return 1
}

echo "-- 10,000 idle keep-alive connections"
hold 10000 0 8
sed -n 's/^/   /p' "$work/hold.out"
started=$(date +%s%N)
status="$(curl -s -o /dev/null -w '%{http_code}' "$ours_url")"
printf '   a new client meanwhile: %s in %.1f ms; fronts hold %s MB\n' "$status" \
    "$(awk -v n=$(( $(date +%s%N) - started )) 'BEGIN { print n / 1e6 }')" "$(fronts_rss_mb)"
wait "$hold_pid"
sed -n '2,$s/^/   /p' "$work/hold.out"

echo "-- slowloris: 2,000 idle and 500 trickling connections for 20 s, a client at c=4 with keep-alive"
read -r c_rps c_p50 c_p99 c_err <<<"$(ZEDA_QUIET=1 measure 4 "$ours_url")"
hold 2000 500 20
read -r a_rps a_p50 a_p99 a_err <<<"$(measure 4 "$ours_url")"
rss="$(fronts_rss_mb)"
wait "$hold_pid"
row "" "c" "" "req/s" "p50 ms" "p99 ms" "errors"
row "calm" 4 "zeda-webapi" "$c_rps" "$c_p50" "$c_p99" "$c_err"
row "under attack" 4 "zeda-webapi" "$a_rps" "$a_p50" "$a_p99" "$a_err"
awk -v a="$a_p50" -v c="$c_p50" -v a99="$a_p99" -v c99="$c_p99" -v rss="$rss" 'BEGIN {
    printf "   p50 %.2fx, p99 %.2fx of the calm run; the fronts hold %s MB\n", a / c, a99 / c99, rss }'
sed -n '2,$s/^/   /p' "$work/hold.out"
