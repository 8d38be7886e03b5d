#!/usr/bin/env bash
# The producer behind `zeda-webapi serve`, in the same run as its references:
#   a cold request at concurrency 1  against the producer in-process and a
#                                    vipsthumbnail process: in a worker that
#                                    served the owner before ("serve"), and
#                                    with worker_requests = 1 ("fresh"), each
#                                    request read and run by workers that
#                                    served none before (an owner's first
#                                    request, with the forks that replace the
#                                    two workers in the parent's loop)
#   cold thumbnails per second      against sharp-server.mjs, in interleaved
#                                    rounds: one 2 MP photo at 15, the JPEG
#                                    mix at 15 and at 30, with the peak PSS
#                                    of each server's processes at 30
#   cache hits per second at 15      against nginx serving the same JPEGs
# Skips with a message until the server and the thumbnail module are built.
# Needs root: the link's owner is a system user made for the run.
# Usage: server-bench.sh CORPUS_DIR. Env: ZEDA_BUILD, ZEDA_BENCH_REPS,
# ZEDA_BENCH_SECONDS (per wrk run, default 5), ZEDA_BENCH_ROUNDS (of the
# cold comparison with sharp, default 3).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${ZEDA_BUILD:-$root/build/release}"
corpus="${1:?usage: server-bench.sh CORPUS_DIR}"
reps="${ZEDA_BENCH_REPS:-5}"
seconds="${ZEDA_BENCH_SECONDS:-5}"
rounds="${ZEDA_BENCH_ROUNDS:-3}"
webapi="$build/bin/zeda-webapi"
module="$build/lib/zeda-webapi/modules/ZEDA.FolderSharing.Thumb.so"

echo "== through zeda-webapi serve"
skip() { echo "skipped: $*"; exit 0; }
source "$root/bench/serve-helpers.sh"
[[ -x "$webapi" ]] || skip "$webapi is not built yet"
[[ -e "$module" ]] || skip "$module is not built yet"
[[ $(id -u) -eq 0 ]] || skip "needs root to make the link owner's user"
for tool in curl wrk nginx node; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

work="$(mktemp -d)"
chmod 755 "$work"
owner="zthbench$$"
service="zthsvc$$"  # serve's fronts run as it
pids=()
cleanup() {
    local pid
    serve_stop
    # The references run in process groups of their own, their children with them.
    for pid in "${pids[@]}"; do { kill -- "-$pid" && wait "$pid"; } 2>/dev/null || true; done
    bench_remove_accounts "$owner" "$service"
    rm -rf "$work"
}
trap cleanup EXIT
bench_accounts "$owner" "$service" || skip "useradd failed"

mkdir -p "$work/photos" "$work/data"
chmod 755 "$work/photos"
chmod 711 "$work/data"
images=(photo24-baseline.jpg photo-Dune.jpg photo12.png photo12.webp photo12.heic video-h264.mp4)
for name in "${images[@]}"; do cp "$corpus/$name" "$work/photos/"; done
chmod 644 "$work/photos/"*
config="$work/zeda-webapi.toml"
printf 'data_dir = "%s"\n[server]\nuser = "%s"\naccess_log = "%s"\n' "$work/data" "$service" "$work/access.log" >"$config"
"$webapi" --config "$config" folder add bench "$work/photos" --grant "$owner:ro" >/dev/null ||
    skip "zeda-webapi folder add failed"
link="$("$webapi" --config "$config" link create --owner "$owner" --path /bench)" || skip "link create failed"
id="$(grep -oE '[A-Za-z0-9_-]{16,}' <<<"$link" | tail -1)"
[[ -n "$id" ]] || skip "no link id in: $link"

start_server() {  # start_server CONFIG: sets port
    serve_stop
    serve_start "$work" --config "$1" || skip "zeda-webapi serve did not start: $(head -3 "$work/serve.err")"
    port=$serve_port
}
url() { echo "http://127.0.0.1:$port/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&size=small&path=/bench/$1&_sharing_id=$id"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-"}'; }
median() { sort -n | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)]}'; }

start_server "$config"
for name in "${images[@]}"; do
    type="$(curl -s -o "$work/$name.thumb.jpg" -w '%{content_type}' "$(url "$name")")"
    [[ "$type" == image/jpeg ]] || skip "$name: the server answered '$type', not a thumbnail"
done

echo "-- a cold request at concurrency 1 (ms)"
# cold_ms NAME: the median of reps requests, each after the owner's cache
# folder was removed; pause: seconds between them.
cold_ms() {
    local name=$1 pause=${2:-0} times=() i
    for ((i = 0; i < reps; ++i)); do
        rm -rf "$work/data/thumbs/$owner"
        sleep "$pause"
        times+=("$(curl -s -o /dev/null -w '%{time_total}' "$(url "$name")" | awk '{print $1 * 1000}')")
    done
    printf '%s\n' "${times[@]}" | median
}
declare -A warm fresh
for name in "${images[@]}"; do warm[$name]="$(cold_ms "$name")"; done
# Every request in workers that never served before, forked and warmed up
# ahead of it (the pause leaves them the time).
sed '/^access_log/a worker_requests = 1' "$config" >"$work/fresh.toml"
start_server "$work/fresh.toml"
for name in "${images[@]}"; do fresh[$name]="$(cold_ms "$name" 0.3)"; done
printf '%-24s %9s %9s %11s %10s %14s %14s %16s\n' image serve fresh in-process vips-proc "serve/in-proc" \
    "fresh/in-proc" "serve/vips-proc"
in_process="$("$build/bin/thumb-bench" producer "$reps" $(printf "$work/photos/%s\n" "${images[@]}"))"
for name in "${images[@]}"; do
    inproc="$(awk -v n="$name" -F'\t' '$1 == n {print $2}' <<<"$in_process")"
    vips="-1"
    if [[ $name != *.mp4 ]]; then
        vt=()
        for ((i = 0; i < reps; ++i)); do
            s=$(date +%s%N)
            VIPS_CONCURRENCY=1 vipsthumbnail "$work/photos/$name" -s 256x256 -o "$work/v.jpg[Q=80,strip]" 2>/dev/null
            vt+=($((($(date +%s%N) - s) / 1000)))
        done
        vips="$(printf '%s\n' "${vt[@]}" | awk '{print $1 / 1000}' | median)"
    fi
    printf '%-24s %9s %9s %11s %10s %14s %14s %16s\n' "$name" "${warm[$name]}" "${fresh[$name]}" "$inproc" "$vips" \
        "$(ratio "${warm[$name]}" "$inproc")" "$(ratio "${fresh[$name]}" "$inproc")" "$(ratio "${warm[$name]}" "$vips")"
done

rps() {
    wrk -t"$(wrk_threads "$1")" -c"$1" -d"${seconds}s" -H "Connection: close" "$2" >"$work/wrk.out"
    if grep -q "Non-2xx" "$work/wrk.out"; then
        echo "-1"
        grep "Non-2xx" "$work/wrk.out" >&2
        return
    fi
    awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
# mix_rps CONNECTIONS URL_PREFIX NAME...: requests per second cycling over
# URL_PREFIX followed by each name (the JPEG mix).
mix_rps() {
    local connections=$1 prefix=$2
    shift 2
    local list="" name
    for name in "$@"; do list+="\"$name\","; done
    cat >"$work/mix.lua" <<LUA
local names = {${list}}
local i = 0
request = function()
    i = i % #names + 1
    return wrk.format("GET", "/${prefix#http://127.0.0.1:*/}" .. names[i])
end
LUA
    local origin
    origin="$(sed -E 's|^(http://[^/]+).*|\1/|' <<<"$prefix")"
    wrk -t"$(wrk_threads "$connections")" -c"$connections" -d"${seconds}s" -H "Connection: close" -s "$work/mix.lua" \
        "$origin" >"$work/wrk.out"
    # Refusals would count as fast answers: a run with any is no figure.
    if grep -q "Non-2xx" "$work/wrk.out"; then
        echo "-1"
        grep "Non-2xx" "$work/wrk.out" >&2
        return
    fi
    awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
# peak_pss PID...: sums the proportional set size of the processes and all
# their descendants every 100 ms until the file $work/stop-pss appears, then
# prints the peak in MB and how many processes it was the sum of.
peak_pss() {
    local roots="$*" peak=0 counted=0
    while [[ ! -e "$work/stop-pss" ]]; do
        local pids="$roots" frontier="$roots" next pid total=0
        while [[ -n "$frontier" ]]; do
            next=""
            for pid in $frontier; do next+=" $(cat /proc/"$pid"/task/*/children 2>/dev/null)"; done
            frontier="$(echo $next)"
            pids+=" $frontier"
        done
        local count=0 pss
        for pid in $pids; do
            pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null)
            [[ -n "$pss" ]] && { total=$((total + pss)); count=$((count + 1)); }
        done
        ((total > peak)) && { peak=$total; counted=$count; }
        sleep 0.1
    done
    awk -v k="$peak" -v n="$counted" 'BEGIN {printf "%.0f %d", k / 1024, n}'
}
mix=(photo24-baseline.jpg photo-Dune.jpg photo-RainDrops.jpg photo-Blinds.jpg photo-TwoWings.jpg)
for name in "${mix[@]}"; do cp -n "$corpus/$name" "$work/photos/" && chmod 644 "$work/photos/$name"; done
measure_pss() {  # measure_pss PREFIX PID: cold mix at 30 with the peak PSS of PID's tree
    rm -f "$work/stop-pss"
    peak_pss "$2" >"$work/pss.out" &
    local sampler=$!
    local got
    got="$(mix_rps 30 "$1" "${mix[@]}")"
    touch "$work/stop-pss"
    wait "$sampler"
    echo "$got $(cat "$work/pss.out")"
}  # prints: thumbnails/s, peak PSS in MB, processes

echo "-- cold thumbnails per second, $rounds interleaved rounds, medians"
# A file in place of the cache's root leaves the cache unusable: every
# request decodes.
serve_stop
rm -rf "$work/data/thumbs" && touch "$work/data/thumbs"
start_server "$config"
ours_mix_prefix="http://127.0.0.1:$port/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&size=small&_sharing_id=$id&path=/bench/"
sharp_port=18291
sharp_prefix="http://127.0.0.1:$sharp_port/?file="
if [[ ! -d "$here/node_modules/sharp" ]]; then
    (cd "$here" && npm install --no-audit --no-fund --loglevel=error >/dev/null 2>&1) || true
fi
if [[ -d "$here/node_modules/sharp" ]]; then
    UV_THREADPOOL_SIZE=15 setsid node "$here/sharp-server.mjs" "$sharp_port" "$work/photos" >"$work/sharp.out" 2>&1 &
    sharp_pid=$!
    pids+=($!)
    for _ in $(seq 50); do grep -q listening "$work/sharp.out" 2>/dev/null && break; sleep 0.1; done
else
    echo "sharp could not be installed from npm"
fi
# Both servers stay up; each round measures one after the other, so that
# the machine's drift falls on both alike.
declare -a ours_dune sharp_dune ours_mix15 sharp_mix15 ours_mix30 sharp_mix30
ours_pss=-1 sharp_pss=-1 ours_processes=-1 sharp_processes=-1
for ((round = 0; round < rounds; ++round)); do
    ours_dune+=("$(rps 15 "$(url photo-Dune.jpg)")")
    ours_mix15+=("$(mix_rps 15 "$ours_mix_prefix" "${mix[@]}")")
    read -r got pss processes <<<"$(measure_pss "$ours_mix_prefix" "$serve_pid")"
    ours_mix30+=("$got")
    ((pss > ours_pss)) && { ours_pss=$pss; ours_processes=$processes; }
    [[ -n "${sharp_pid:-}" ]] || continue
    sharp_dune+=("$(rps 15 "${sharp_prefix}photo-Dune.jpg")")
    sharp_mix15+=("$(mix_rps 15 "$sharp_prefix" "${mix[@]}")")
    read -r got pss processes <<<"$(measure_pss "$sharp_prefix" "$sharp_pid")"
    sharp_mix30+=("$got")
    ((pss > sharp_pss)) && { sharp_pss=$pss; sharp_processes=$processes; }
done
med() { if (($#)); then printf '%s\n' "$@" | median; else printf -- -1; fi; }
printf '%-32s %10s %10s %10s\n' "" serve sharp ratio
row() { printf '%-32s %10s %10s %10s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
row "photo-Dune.jpg at 15 (/s)" "$(med "${ours_dune[@]}")" "$(med "${sharp_dune[@]}")"
row "JPEG mix at 15 (/s)" "$(med "${ours_mix15[@]}")" "$(med "${sharp_mix15[@]}")"
row "JPEG mix at 30 (/s)" "$(med "${ours_mix30[@]}")" "$(med "${sharp_mix30[@]}")"
row "peak PSS at 30, JPEG mix (MB)" "$ours_pss" "$sharp_pss"
echo "(JPEG mix: ${mix[*]}; the peak PSS sums $ours_processes processes of serve, $sharp_processes of sharp's)"

echo "-- cache hits per second at concurrency 15 (photo-Dune.jpg)"
serve_stop
[[ -n "${sharp_pid:-}" ]] && { kill -- "-$sharp_pid" 2>/dev/null || true; }
rm -f "$work/data/thumbs"
start_server "$config"
curl -s -o /dev/null "$(url photo-Dune.jpg)"
ours_hits="$(rps 15 "$(url photo-Dune.jpg)")"
mkdir -p "$work/www" "$work/nginx-temp"
cp "$work/photo-Dune.jpg.thumb.jpg" "$work/www/thumb.jpg"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
$(nginx_temp_paths "$work")
    keepalive_timeout 0;
    server { listen 127.0.0.1:18292; root $work/www; }
}
NGINX
setsid nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null &
pids+=($!)
sleep 0.5
nginx_hits="$(rps 15 "http://127.0.0.1:18292/thumb.jpg")"
printf '%-12s %10s\n%-12s %10s\n%-12s %10s\n' serve "$ours_hits" nginx "$nginx_hits" ratio "$(ratio "$ours_hits" "$nginx_hits")"
echo "(peak memory of one request: see the in-process peak above; the server's children are not measured here)"
