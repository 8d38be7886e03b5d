#!/usr/bin/env bash
# Requests per second and latency of `zeda-webapi serve` running the echo
# test module, side by side in one run with nginx serving a small static
# file on another loopback port, under wrk at concurrency 1 and 16.
# Both close the connection after each reply (ours always does; nginx is
# told to), so the figures compare like with like: a request read and run by
# a worker process that serve keeps for many requests, against a static
# file. Requests without a sharing link, as these are, never leave the
# worker that read them; those of a link go on to a worker of its owner
# (bench/thumb/server-bench.sh times them).
# Env: ZEDA_BUILD (release build dir), ZEDA_BENCH_SECONDS (per run, default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${ZEDA_BUILD:-$PWD/build/release}"
seconds="${ZEDA_BENCH_SECONDS:-5}"
webapi="$build/bin/zeda-webapi"
echo_dir="$build/tests/modules/echo/folder"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

for need in "$webapi" "$echo_dir/ZEDA.Test.Echo.so" "$nginx_bin"; do
    [[ -e "$need" ]] || { echo "bench/server: missing $need (make bench builds and installs it)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "bench/server: wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench/server: curl is not installed" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# --- ours ---------------------------------------------------------------
cat >"$work/zeda-webapi.toml" <<TOML
data_dir = "$work/data"
[server]
access_log = "$work/access.log"
TOML
"$webapi" serve --config "$work/zeda-webapi.toml" --modules "$echo_dir" --listen 127.0.0.1:0 \
    >"$work/serve.out" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/serve.out" 2>/dev/null && break
    sleep 0.1
done
ours_port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/serve.out")"
[[ -n "$ours_port" ]] || { echo "bench/server: zeda-webapi did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
ours_url="http://127.0.0.1:$ours_port/webapi?api=ZEDA.Test.Echo&version=1&method=get&names=x&x=1"
curl -sf "$ours_url" | grep -q '"success":true' || { echo "bench/server: echo request failed" >&2; exit 1; }

# --- nginx --------------------------------------------------------------
mkdir -p "$work/www" "$work/nginx-temp"
# About the size of the echo reply.
head -c 400 /dev/zero | tr '\0' 'x' >"$work/www/static.json"
chmod 644 "$work/www/static.json"
start_nginx() {
    local port=$1
    cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log $work/nginx-access.log;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
NGINX
    "$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>>"$work/nginx-error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        curl -sf "http://127.0.0.1:$port/static.json" >/dev/null 2>&1 && return 0
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    return 1
}
nginx_port=""
# Below the ephemeral range, where a port is not taken by some client's socket.
for port in 18181 18182 18183 28181 28182; do
    if start_nginx "$port"; then
        nginx_port=$port
        break
    fi
done
[[ -n "$nginx_port" ]] || { echo "bench/server: nginx did not start" >&2; cat "$work/nginx-error.log" >&2; exit 1; }
nginx_url="http://127.0.0.1:$nginx_port/static.json"

# --- measure ------------------------------------------------------------
# wrk's text: "Requests/sec: N" and the --latency percentiles.
measure() {
    local connections=$1 url=$2 out
    local threads=$((connections < 4 ? connections : 4))
    out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Connection: close" "$url")"
    local rps p50 p90 p99 errors
    rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
    p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    errors="$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)"
    printf '%s %s %s %s %s\n' "$rps" "$p50" "$p90" "$p99" "${errors:-none}"
}

printf 'bench/server: %s s per run, %s cores\n' "$seconds" "$(nproc)"
printf '%-4s %-12s %12s %10s %10s %10s  %s\n' "c" "server" "req/s" "p50" "p90" "p99" "errors"
for connections in 1 16; do
    read -r o_rps o_p50 o_p90 o_p99 o_err <<<"$(measure "$connections" "$ours_url")"
    read -r n_rps n_p50 n_p90 n_p99 n_err <<<"$(measure "$connections" "$nginx_url")"
    printf '%-4s %-12s %12s %10s %10s %10s  %s\n' "$connections" "zeda-webapi" "$o_rps" "$o_p50" "$o_p90" "$o_p99" "$o_err"
    printf '%-4s %-12s %12s %10s %10s %10s  %s\n' "$connections" "nginx" "$n_rps" "$n_p50" "$n_p90" "$n_p99" "$n_err"
    awk -v o="$o_rps" -v n="$n_rps" -v c="$connections" \
        'BEGIN { if (n > 0) printf "%-4s %-12s %12.3f  (zeda-webapi req/s / nginx req/s)\n", c, "ratio", o / n }'
done
