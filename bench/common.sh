# What the bench scripts share: sourced. require_built needs nothing; the
# server under test needs $work, $relay_bin and $bench_bin set by the script.

# Exits with 2 unless every binary given has been built.
require_built() {
    local bin
    for bin in "$@"; do
        if [ ! -x "$bin" ]; then
            echo "bench/$(basename "$0"): $bin is missing; build first: cmake --preset release && cmake --build --preset release" >&2
            exit 2
        fi
    done
}

server_pid=""
server_port=""
server_log=""
servers=0

stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}

# Starts a fresh server on a free loopback port; a port taken by someone else
# between the look-up and the server's bind just means another try.
start_server() {
    local _
    for _ in 1 2 3 4 5; do
        servers=$((servers + 1))
        server_log=$work/server-$servers.log
        server_port=$("$bench_bin" free-port)
        : >"$server_log"
        "$relay_bin" -listen "127.0.0.1:$server_port" 2>"$server_log" &
        server_pid=$!
        for _ in $(seq 200); do
            if grep -q "plix-relay listening on" "$server_log"; then return 0; fi
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.025
        done
        stop_server
    done
    echo "bench/$(basename "$0"): the server would not start; its log:" >&2
    cat "$server_log" >&2
    exit 1
}
