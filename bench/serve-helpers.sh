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
