# Sourced by the benchmarks that run `zeda-webapi serve`: one way to start
# it on a free port of 127.0.0.1 and to stop it. Needs $webapi, the
# zeda-webapi program.

# serve_start WORK ARGS...: starts "$webapi serve ARGS... --listen
# 127.0.0.1:0" in the background, its output in WORK/serve.out and
# WORK/serve.err, and waits until it says it listens (10 s at most). Sets
# serve_pid and serve_port; fails, with serve_port empty, when serve did not
# start (its reasons are in WORK/serve.err).
serve_start() {
    local work=$1 _
    shift
    "$webapi" serve "$@" --listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
    serve_pid=$!
    for _ in $(seq 100); do
        grep -q "listening on" "$work/serve.out" 2>/dev/null && break
        sleep 0.1
    done
    serve_port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/serve.out")"
    [[ -n "$serve_port" ]]
}

# serve_stop: SIGTERM to serve alone (it ends its fronts and workers
# itself), then waits for it; nothing when none runs.
serve_stop() {
    if [[ -n "${serve_pid:-}" ]]; then
        { kill "$serve_pid" && wait "$serve_pid"; } 2>/dev/null || true
    fi
    serve_pid=""
}

# bench_accounts OWNER SERVICE: makes the link's owner (an ordinary user)
# and serve's service account (a system user, which its fronts run as).
bench_accounts() {
    useradd --no-create-home --shell /usr/sbin/nologin "$1" &&
        useradd --system --no-create-home --shell /usr/sbin/nologin "$2"
}

# bench_remove_accounts USER...: for the clean-up, which may run before
# the accounts were made.
bench_remove_accounts() {
    local user
    for user in "$@"; do
        userdel --force "$user" 2>/dev/null || true
    done
}

# nginx_temp_paths WORK: the lines of an http block that keep nginx's
# temporary files under WORK/nginx-temp, away from the system's folders.
nginx_temp_paths() {
    local kind
    for kind in client_body:body proxy:proxy fastcgi:fastcgi uwsgi:uwsgi scgi:scgi; do
        printf '    %s_temp_path %s/nginx-temp/%s;\n' "${kind%%:*}" "$1" "${kind#*:}"
    done
}

# wrk_threads CONNECTIONS: the thread count that makes wrk open all the
# connections asked for (it gives each thread connections/threads of them,
# so -t4 -c15 opened 12): 4, fewer connections, or the next that divides them.
wrk_threads() {
    local connections=$1 threads=$(($1 < 4 ? $1 : 4))
    while ((connections % threads != 0)); do threads=$((threads + 1)); done
    echo "$threads"
}
