# What the bench scripts share: sourced. require_built needs nothing; the
# servers need $work, $relay_bin and $bench_bin set by the script.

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

# Each server has a name (default "server"); its pid, port and log are in
# NAME_pid, NAME_port and NAME_log.
servers=0
running=()

stop_server() {
    local pid_var=${1:-server}_pid
    local pid=${!pid_var:-}
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        printf -v "$pid_var" '%s' ""
    fi
}

stop_servers() {
    local name
    for name in "${running[@]}"; do stop_server "$name"; done
    running=()
}

# Whether something listens on 127.0.0.1:$1.
listening() {
    grep -q "^ *[0-9]*: 0100007F:$(printf %04X "$1") 00000000:0000 0A " /proc/net/tcp
}

# start_server [NAME [BIN [OPTION...]]]: a fresh server of BIN (default
# $relay_bin), given the options before its -listen, on a free loopback port; a
# port taken by someone else between the look-up and the server's bind just
# means another try.
start_server() {
    local name=${1:-server} bin=${2:-$relay_bin} _ port pid log
    shift $(($# < 2 ? $# : 2))
    running+=("$name")
    for _ in 1 2 3 4 5; do
        servers=$((servers + 1))
        log=$work/$name-$servers.log
        port=$("$bench_bin" free-port)
        : >"$log"
        "$bin" "$@" -listen "127.0.0.1:$port" 2>"$log" &
        pid=$!
        printf -v "${name}_pid" '%s' "$pid"
        printf -v "${name}_port" '%s' "$port"
        printf -v "${name}_log" '%s' "$log"
        for _ in $(seq 200); do
            if grep -q "plix-relay listening on" "$log"; then return 0; fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.025
        done
        stop_server "$name"
    done
    echo "bench/$(basename "$0"): $name would not start; its log:" >&2
    cat "$log" >&2
    exit 1
}
